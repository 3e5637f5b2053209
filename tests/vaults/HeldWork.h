#pragma once

#include <atomic>

// Ways for the vault manager's tests to hold work open at a chosen point: a
// keychain whose next deletion waits, and a hold on the copies of an image,
// on the thread that makes them.

#include "platform/InMemoryKeychain.h"

#include <QFuture>
#include <QPromise>
#include <QSemaphore>

#include <QCoro/QCoroFuture>

#include <functional>
#include <memory>

// The in-memory keychain; its next deletion can wait until the test lets it go.
class HeldKeychain final : public InMemoryKeychain
{
public:
    class Hold
    {
    public:
        Hold() { m_promise.start(); }
        ~Hold() { release(); }
        bool reached() const { return m_reached; }
        void release()
        {
            if (!m_released) {
                m_released = true;
                m_promise.finish();
            }
        }

    private:
        friend class HeldKeychain;
        bool m_reached = false;
        bool m_released = false;
        QPromise<void> m_promise;
    };

    std::shared_ptr<Hold> holdNextDelete()
    {
        m_hold = std::make_shared<Hold>();
        return m_hold;
    }

    QCoro::Task<KeychainResult> deleteItem(KeychainQuery query) override
    {
        if (const std::shared_ptr<Hold> hold = std::exchange(m_hold, nullptr)) {
            hold->m_reached = true;
            QFuture<void> released = hold->m_promise.future();
            co_await released;
        }
        co_return co_await InMemoryKeychain::deleteItem(std::move(query));
    }

private:
    std::shared_ptr<Hold> m_hold;
};

// Every copy of an image waits, once written, until released (at the latest
// when this goes). Give hook() to the manager's environment.
class HeldImageCopies
{
public:
    ~HeldImageCopies() { release(); }

    std::function<void(const QString &)> hook() const
    {
        return [state = m_state](const QString &) {
            state->arrived = true;
            state->go.acquire();
        };
    }

    // Whether a copy has arrived; the copy starts only after work on the
    // main thread, so wait with QTRY_VERIFY.
    bool reached() const { return m_state->arrived; }

    void release()
    {
        if (!m_released) {
            m_released = true;
            m_state->go.release(1 << 20);
        }
    }

private:
    struct State {
        std::atomic<bool> arrived = false;
        QSemaphore go;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
    bool m_released = false;
};
