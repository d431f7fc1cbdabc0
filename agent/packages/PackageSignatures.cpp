// Signatures, digests and their text forms: the raw work is done by the
// signature tool, these members add the "Hex", "Base32", "Base64" and "Raw"
// encodings on the way out and the matching decodings on the way in.
#include "agent/packages/PackageProcessor.h"
#include "agent/packages/FileStreams.h"
#include "agent/webservices/SignatureTool.h"

#include <Poco/Base32Decoder.h>
#include <Poco/Base32Encoder.h>
#include <Poco/Base64Decoder.h>
#include <Poco/Base64Encoder.h>
#include <Poco/Exception.h>
#include <Poco/HexBinaryDecoder.h>
#include <Poco/HexBinaryEncoder.h>
#include <Poco/StreamCopier.h>

#include <fstream>
#include <functional>
#include <sstream>

namespace {

const std::size_t kBlockSize = 8192;

bool IsKnownFormat(const std::string& format)
{
    return format == "Hex" || format == "Base32" || format == "Base64" || format == "Raw";
}

// Encoders buffer a partial group until they are closed.
template <typename Encoder>
void EncodeThrough(Encoder& encoder, std::istream& input)
{
    Poco::StreamCopier::copyStream(input, encoder, kBlockSize);
    encoder.close();
}

// Copies the whole input, encoded in the format, to the output.
void EncodeStream(std::istream& input, const std::string& format, std::ostream* output)
{
    if (!IsKnownFormat(format))
        throw Poco::Exception("unsupported encoding format.");
    if (!output)
        throw Poco::Exception("unable to allocate hash output stream.");
    if (format == "Hex")
    {
        Poco::HexBinaryEncoder encoder(*output);
        encoder.rdbuf()->setLineLength(0);
        EncodeThrough(encoder, input);
    }
    else if (format == "Base32")
    {
        Poco::Base32Encoder encoder(*output, false);
        EncodeThrough(encoder, input);
    }
    else if (format == "Base64")
    {
        Poco::Base64Encoder encoder(*output, 0);
        encoder.rdbuf()->setLineLength(0);
        EncodeThrough(encoder, input);
    }
    else
    {
        Poco::StreamCopier::copyStream(input, *output, kBlockSize);
    }
    // A full disk must not pass for a written digest or signature.
    output->flush();
    if (!output->good())
        throw Poco::WriteFileException("unable to write encoded message.");
}

// Hands the reader a stream that yields the decoded bytes of the input; the
// decoders read the input lazily, so nothing is collected first.
void WithDecodedStream(std::istream& input, const std::string& format,
                       const std::function<void(std::istream&)>& reader)
{
    if (format == "Hex")
    {
        Poco::HexBinaryDecoder decoder(input);
        reader(decoder);
    }
    else if (format == "Base32")
    {
        Poco::Base32Decoder decoder(input);
        reader(decoder);
    }
    else if (format == "Base64")
    {
        Poco::Base64Decoder decoder(input, 0);
        reader(decoder);
    }
    else if (format == "Raw")
    {
        reader(input);
    }
    else
    {
        throw Poco::Exception("unsupported decoding format.");
    }
}

// Runs one reporting operation: a caught exception is reported with the
// context and turns into false.
bool Guarded(const PackageProcessor& reporter, const std::string& context, const std::function<bool()>& body)
{
    try
    {
        return body();
    }
    catch (const Poco::Exception& exc)
    {
        reporter.Exception(exc, context);
    }
    catch (...)
    {
        reporter.Exception(context);
    }
    return false;
}

// The texts of one compute-then-encode operation (digest or signature).
struct EncodedResultTexts
{
    const char* processing;
    const char* computeFailed;
    const char* encodeFailed;
    const char* done;
    const char* context;
};

const EncodedResultTexts kHashTexts = {
    "generating cryptographic hash",
    "unable to generate hash for target file.",
    "unable to encode hash for target file.",
    "cryptographic hash has been generated",
    "exception generating cryptographic hash"};

const EncodedResultTexts kSignatureTexts = {
    "generating cryptographic signature",
    "unable to generate cryptographic signature for target file.",
    "unable to encode cryptographic signature for target file.",
    "cryptographic signature has been generated",
    "exception generating cryptographic signature"};

// The raw result is small (one digest or signature), so it is kept in memory
// and encoded once it is complete; the format is thus checked only then.
bool ComputeThenEncode(const PackageProcessor& processor, const EncodedResultTexts& texts,
                       const std::function<bool(std::ostream*)>& compute,
                       const std::string& format, std::ostream* output)
{
    processor.Processing(texts.processing);
    return Guarded(processor, texts.context, [&] {
        std::stringstream raw;
        if (!compute(&raw))
            throw Poco::Exception(texts.computeFailed);
        if (!processor.EncodeMessage(raw, format, output))
            throw Poco::Exception(texts.encodeFailed);
        processor.Information(texts.done);
        return true;
    });
}

// The string forms: the stream form from the text into a string stream; the
// result reaches the output only on success.
bool OverStrings(const std::string& input, std::string* output,
                 const std::function<bool(std::istream&, std::ostream*)>& streamForm)
{
    std::istringstream in(input);
    std::ostringstream out;
    if (!streamForm(in, &out))
        return false;
    if (output)
        *output = out.str();
    return true;
}

} // namespace

bool PackageProcessor::EncodeMessage(std::istream& input, const std::string& format, std::ostream* output) const
{
    return Guarded(*this, "exception encoding message", [&] {
        EncodeStream(input, format, output);
        return true;
    });
}

bool PackageProcessor::DecodeMessage(std::istream& input, const std::string& format, std::ostream* output) const
{
    return Guarded(*this, "exception decoding message", [&] {
        WithDecodedStream(input, format, [&](std::istream& decoded) {
            if (output)
                Poco::StreamCopier::copyStream(decoded, *output, kBlockSize);
        });
        return true;
    });
}

bool PackageProcessor::VerifySignature(SignatureTool& tool, std::istream& publicKey, const std::string& digest,
                                       const std::string& format, std::istream& signature,
                                       std::istream& message) const
{
    Processing("verifing cryptographic signature");
    return Guarded(*this, "exception verifying signature", [&] {
        WithDecodedStream(signature, format, [&](std::istream& decoded) {
            if (!tool.VerifySignature(publicKey, digest, message, decoded))
                throw Poco::Exception("signature verification failed for target file.");
        });
        Information("signature is verified to be correct");
        return true;
    });
}

bool PackageProcessor::HashMessage(SignatureTool& tool, const std::string& digest, const std::string& format,
                                   std::istream& message, std::ostream* output) const
{
    return ComputeThenEncode(*this, kHashTexts, [&](std::ostream* raw) {
        return tool.HashMessage(digest, message, raw);
    }, format, output);
}

bool PackageProcessor::SignMessage(SignatureTool& tool, std::istream& privateKey, const std::string& passphrase,
                                   const std::string& digest, const std::string& format, std::istream& message,
                                   std::ostream* output)
{
    return ComputeThenEncode(*this, kSignatureTexts, [&](std::ostream* raw) {
        return tool.SignMessage(privateKey, passphrase, digest, message, raw);
    }, format, output);
}

bool PackageProcessor::EncodeMessage(const std::string& input, const std::string& format, std::string* output) const
{
    return OverStrings(input, output, [&](std::istream& in, std::ostream* out) {
        return EncodeMessage(in, format, out);
    });
}

bool PackageProcessor::DecodeMessage(const std::string& input, const std::string& format, std::string* output) const
{
    return OverStrings(input, output, [&](std::istream& in, std::ostream* out) {
        return DecodeMessage(in, format, out);
    });
}

bool PackageProcessor::HashMessage(SignatureTool& tool, const std::string& digest, const std::string& format,
                                   const std::string& message, std::string* output) const
{
    return OverStrings(message, output, [&](std::istream& in, std::ostream* out) {
        return HashMessage(tool, digest, format, in, out);
    });
}

bool PackageProcessor::SignMessage(SignatureTool& tool, const std::string& privateKeyPath,
                                   const std::string& passphrase, const std::string& digest,
                                   const std::string& format, const std::string& message, std::string* output)
{
    return Guarded(*this, "exception generating cryptographic signature", [&] {
        std::ifstream key;
        CmdPackages::OpenFileForReading(key, privateKeyPath, "private key path is empty",
                                        "unable to open private key for reading");
        return OverStrings(message, output, [&](std::istream& in, std::ostream* out) {
            return SignMessage(tool, key, passphrase, digest, format, in, out);
        });
    });
}

bool PackageProcessor::VerifySignature(SignatureTool& tool, const std::string& publicKeyPath,
                                       const std::string& digest, const std::string& format,
                                       const std::string& signature, const std::string& message) const
{
    Processing("verifing cryptographic signature");
    return Guarded(*this, "exception verifying cryptographic signature", [&] {
        std::ifstream key;
        CmdPackages::OpenFileForReading(key, publicKeyPath, "public key path is empty",
                                        "unable to open public key for reading");
        std::istringstream signatureStream(signature);
        std::istringstream messageStream(message);
        return VerifySignature(tool, key, digest, format, signatureStream, messageStream);
    });
}

bool PackageProcessor::VerifyExecutableSignature(SignatureTool& tool, const std::string& digest,
                                                 const std::string& publicKey, const std::string& signature,
                                                 const std::string& path)
{
    // A file that cannot be opened or read fails, whatever the signature.
    return Guarded(*this, "exception verifying executable signature", [&] {
        std::ifstream file;
        CmdPackages::OpenForReading(file, path, "unable to open executable for reading");
        std::istringstream key(publicKey);
        std::istringstream raw(signature);
        const bool verified = tool.VerifySignature(key, digest, file, raw);
        CmdPackages::ThrowIfUnreadable(file, path);
        return verified;
    });
}
