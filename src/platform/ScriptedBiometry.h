#pragma once

#include "Biometry.h"

#include <QStringList>

// A biometry for tests: the availability and the outcome of every check are
// set by the test, which sees the reasons that were asked for.
class ScriptedBiometry : public Biometry
{
public:
    Status status() const override { return answer; }
    QCoro::Task<VerificationResult> verify(QString reason) override;

    Status answer{true, Kind::touchID, std::nullopt};
    VerificationResult verification{Verification::match, {}};
    QStringList reasons;
};
