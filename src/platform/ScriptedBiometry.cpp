/*
 * Records each reason asked for and answers with the verification the test set.
 */
#include "ScriptedBiometry.h"

QCoro::Task<Biometry::VerificationResult> ScriptedBiometry::verify(QString reason)
{
    reasons << reason;
    co_return verification;
}
