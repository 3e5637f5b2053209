#pragma once

#include "IdleTimeSource.h"

#include <QCoro/QCoroTask>


// An idle time that the test sets; answers at once.
class FakeIdleTimeSource final : public IdleTimeSource
{
public:
    explicit FakeIdleTimeSource(double seconds = 0)
        : m_seconds(seconds)
    {
    }

    QCoro::Task<double> idleSeconds() override
    {
        ++m_reads;
        co_return m_seconds;
    }

    void setIdleSeconds(double seconds) { m_seconds = seconds; }
    int readCount() const { return m_reads; }

private:
    double m_seconds;
    int m_reads = 0;
};
