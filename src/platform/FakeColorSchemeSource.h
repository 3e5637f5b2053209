#pragma once

#include "ColorSchemeSource.h"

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

    QCoro::Task<std::optional<uint>> read() override
    {
        ++m_reads;
        co_return m_answer;
    }

private:
    std::optional<uint> m_answer;
    int m_reads = 0;
};
