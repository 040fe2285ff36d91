// Checks any bytes as an update description from the update site and the
// text of its signature, as the updater does before it reads a description:
// the first line is the signature text, the rest the description. A key of
// this process signs every description, so both ways are checked: the
// description with its true signature passes, and a signature text passes
// only when it holds those very signature bytes.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "tests/fuzz/fuzzsupport.h"
#include "tests/support/updatesigner.h"
#include "tray/dialogs/updatesignature.h"

using kv::test::UpdateSigner;
using kv::tray::decodeBase64;
using kv::tray::verifyUpdateDescription;

namespace {

UpdateSigner *signer = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    kv::fuzz::initialize(argc, argv);
    signer = new UpdateSigner;
    std::atexit([] {
        delete signer;
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = kv::fuzz::bytesOf(data, size);
    const int lineEnd = input.indexOf('\n');
    const QByteArray signatureText = lineEnd < 0 ? input : input.left(lineEnd);
    const QByteArray description = lineEnd < 0 ? QByteArray() : input.mid(lineEnd + 1);
    const QString key = signer->publicKey();
    const QByteArray trueSignature = signer->sign(description);

    QString reason;
    // As the site serves it: the base64 text and a line end.
    if (!verifyUpdateDescription(description, trueSignature + '\n', key, &reason))
        std::abort();
    reason.clear();
    if (verifyUpdateDescription(description, signatureText, key, &reason)) {
        if (decodeBase64(signatureText.trimmed()) != decodeBase64(trueSignature))
            std::abort();
    } else if (reason.isEmpty()) {
        std::abort();
    }
    return 0;
}
