#pragma once

#include "ColorSchemeSource.h"

#include <QCoro/QCoroSignal>

// Answers what the test set; nothing stands for a desktop without a portal.
class FakeColorSchemeSource : public ColorSchemeSource
{
    Q_OBJECT

public:
    using ColorSchemeSource::ColorSchemeSource;

    void setAnswer(std::optional<uint> answer) { m_answer = answer; }
    int reads() const { return m_reads; }
    void change(uint value)
    {
        m_answer = value;
        emit changed(value);
    }

    // While held, reads wait for release() and then answer what is set then.
    void hold() { m_held = true; }
    void release()
    {
        m_held = false;
        emit released();
    }

    QCoro::Task<std::optional<uint>> read() override
    {
        ++m_reads;
        if (m_held)
            co_await qCoro(this, &FakeColorSchemeSource::released);
        co_return m_answer;
    }

signals:
    void released();

private:
    std::optional<uint> m_answer;
    int m_reads = 0;
    bool m_held = false;
};
