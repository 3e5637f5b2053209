#include "Biometry.h"

#include "FprintdBiometry.h"

#include <QCoreApplication>

QCoro::Task<Biometry::VerificationResult> Biometry::verify(QString)
{
    // Same translation context as every other fixed text of the application.
    co_return VerificationResult{Verification::failed,
                                 QCoreApplication::translate("Vault", "Fingerprint unlock isn’t available on this computer.")};
}

Biometry &Biometry::system()
{
    static FprintdBiometry instance;
    return instance;
}
