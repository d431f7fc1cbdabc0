// The command-line actions that make and use cryptographic material: RSA
// keys, self-signed certificates, signatures and digests.
#include "agent/Kadrill.h"
#include "agent/packages/FileStreams.h"
#include "agent/packages/PackageProcessor.h"
#include "agent/webservices/SignatureTool.h"
#include "agent/webservices/WebServices.h"
#include "common/HeldFiles.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Format.h>
#include <Poco/Net/DNS.h>
#include <Poco/Net/HostEntry.h>
#include <Poco/NumberParser.h>
#include <Poco/Path.h>
#include <Poco/StreamCopier.h>

#include <sys/stat.h>

#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

namespace {

typedef CmdPackages::StatusUpdate Update;

const char kStdin[] = "stdin";
const char kStdout[] = "stdout";

// Runs the body of an action. A caught exception is reported as failed with
// the action's context (and, for a framework exception, its text), then as
// incomplete; the result is then false. Objects made inside the body are gone
// before anything is reported.
template <typename Body>
bool RunAction(const Kadrill& app, const char* context, const char* incomplete, Body body)
{
    try
    {
        body();
        return true;
    }
    catch (const Poco::Exception& exc)
    {
        app.Status(Update(Update::failed, context));
        app.Status(Update(Update::failed, Poco::format("    EXCEPTION: (%s)", exc.displayText())));
    }
    catch (...)
    {
        app.Status(Update(Update::failed, context));
    }
    app.Status(Update(Update::incomplete, incomplete));
    return false;
}

// The standard input, or the file read in binary mode.
std::istream& OpenInput(const std::string& path, bool standardInput, std::ifstream& file)
{
    if (!standardInput)
    {
        CmdPackages::OpenForReading(file, path, "unable to open target file for reading");
        return file;
    }
    if (!std::cin.good())
        throw Poco::OpenFileException("unable to open target file for reading", kStdin);
    return std::cin;
}

// An output that is also an input (the same file under any name) would be
// emptied before the input is read, or overwritten by the result.
void RefuseOutputOverInputs(const std::string& output, const std::vector<std::string>& inputs)
{
    struct stat out;
    if (output == kStdout || ::stat(output.c_str(), &out) != 0 || !S_ISREG(out.st_mode))
        return;
    for (const std::string& input : inputs)
    {
        struct stat in;
        if (input != kStdin && ::stat(input.c_str(), &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino)
            throw Poco::InvalidArgumentException(
                Poco::format("the output file %s is also an input (%s)", output, input));
    }
}

// Two key files under one name would leave only the public key: the same
// name in the same folder (however the folder is reached), or a link from
// one to the other.
void RefuseOneFileForBothKeys(const std::string& privateKeyPath, const std::string& publicKeyPath)
{
    const auto same = [](const std::string& a, const std::string& b) {
        struct stat first, second;
        return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
               first.st_ino == second.st_ino;
    };
    const Poco::Path privatePath = Poco::Path(privateKeyPath).makeAbsolute();
    const Poco::Path publicPath = Poco::Path(publicKeyPath).makeAbsolute();
    if (privateKeyPath == publicKeyPath || same(privateKeyPath, publicKeyPath) ||
        (privatePath.getFileName() == publicPath.getFileName() &&
         same(privatePath.parent().toString(), publicPath.parent().toString())))
        throw Poco::InvalidArgumentException(
            Poco::format("the public key file %s is also the private key file (%s)", publicKeyPath, privateKeyPath));
}

// "stdout" is the standard output, anything else a file emptied or created.
// Called once the whole result is known, so a failed action leaves an
// existing output as it was.
void WriteOutput(const std::string& path, const std::string& text, const char* openFailure,
                 const char* writeFailure)
{
    std::ofstream file;
    std::ostream* out = &std::cout;
    if (path != kStdout)
    {
        file.open(path, std::ios::out | std::ios::trunc | std::ios::binary);
        out = &file;
    }
    if (!out->good())
        throw Poco::CreateFileException(openFailure, path);
    out->write(text.data(), static_cast<std::streamsize>(text.size()));
    out->flush();
    if (!out->good())
        throw Poco::WriteFileException(writeFailure, path);
}

// A key file is written under a new name beside its target and moved over
// the target only when complete, so a failed run leaves the old file intact.
std::unique_ptr<kvt_common::ReplacementFile> NewKeyFile(const std::string& target, mode_t mode,
                                                        const char* openFailure)
{
    try
    {
        return std::unique_ptr<kvt_common::ReplacementFile>(new kvt_common::ReplacementFile(target, mode));
    }
    catch (const Poco::Exception& exc)
    {
        throw Poco::CreateFileException(openFailure, exc.message());
    }
}

void CommitKeyFile(kvt_common::ReplacementFile& file, const char* writeFailure)
{
    try
    {
        file.Commit();
    }
    catch (const Poco::Exception& exc)
    {
        throw Poco::WriteFileException(writeFailure, exc.message());
    }
}

// The template setting, or the content of the file it names.
std::string LoadTemplate(const std::string& setting)
{
    Poco::Path path;
    if (setting.empty() || !path.tryParse(setting) || !Poco::File(path).exists())
        return setting;
    std::ifstream file;
    CmdPackages::OpenForReading(file, path.toString(), "unable to open signature template for reading");
    std::string content;
    Poco::StreamCopier::copyToString(file, content, 8192);
    CmdPackages::ThrowIfUnreadable(file, path.toString());
    return content;
}

} // namespace

bool Kadrill::CreateRSAKeys(const std::string& keyLength, const std::string& exponent,
                            const std::string& privateKeyPath, const std::string& publicKeyPath,
                            const std::string& passphrase)
{
    // The key maker reports "creating RSA keys" itself.
    return RunAction(*this, "exception when creating a RSA keys", "RSA keys could not be created", [&] {
        SignatureTool tool(statusEvent, Poco::Crypto::RSAKey::KL_1024, Poco::Crypto::RSAKey::EXP_LARGE);

        int length = 0;
        if (!Poco::NumberParser::tryParse(keyLength, length, ',') || length == 0)
            throw Poco::InvalidArgumentException(
                Poco::format("invalid numeric value for RSA Key length (was %s)", keyLength));

        Poco::Crypto::RSAKey::Exponent exp = Poco::Crypto::RSAKey::EXP_LARGE;
        if (exponent == "Small")
            exp = Poco::Crypto::RSAKey::EXP_SMALL;
        else if (exponent != "Large")
            throw Poco::InvalidArgumentException(
                Poco::format("RSA exponent must be \"Large\" or \"Small\" (was %s)", exponent));

        if (privateKeyPath.empty())
            throw Poco::InvalidArgumentException("private key path is empty");
        if (publicKeyPath.empty())
            throw Poco::InvalidArgumentException("public key path is empty");
        RefuseOneFileForBothKeys(privateKeyPath, publicKeyPath);

        // Owner-only from its first byte.
        const auto privateKey = NewKeyFile(privateKeyPath, 0600, "unable to open private key for writing");
        tool.SetKeyLength(static_cast<Poco::Crypto::RSAKey::KeyLength>(length), exp);
        const auto publicKey = NewKeyFile(publicKeyPath, 0666, "unable to open public key for writing");

        if (!tool.CreateRSAKeys(passphrase, &privateKey->Stream(), &publicKey->Stream()))
            throw Poco::Exception("failed request to create RSA keys");
        CommitKeyFile(*privateKey, "unable to write private key");
        CommitKeyFile(*publicKey, "unable to write public key");
        Status(Update(Update::complete, "RSA keys have been created"));
    });
}

bool Kadrill::CreateSelfCertificate(const std::string& certificatePath, const std::string& privateKeyPath,
                                    const std::string& passphrase, const PropertySet& certificateProps)
{
    WebServices webServices(statusEvent);
    PackageProcessor processor(PackageProcessor::CloudInterfacePtr(), statusEvent);

    std::string hostName;
    if (!RunAction(*this, "exception when resolving the local host name",
                   "self-signed certificate could not be created",
                   [&] { hostName = Poco::Net::DNS::thisHost().name(); }))
        return false;

    // The certificate maker reports "creating self-signed certificate" itself.
    TxtSubstitution& table = processor.txt;
    table.UpdateSubstitutionTable("{hostname}", hostName);
    table.UpdateSubstitutionTable("{cert-hostname}", "127.0.0.1");
    WebServices::DefineCertificateTokens(table);

    // The certificate maker replaces the file only once the certificate is made.
    if (webServices.CreateCertificate(certificatePath, privateKeyPath, passphrase, certificateProps, table))
    {
        Status(Update(Update::complete, "created self-signed certificate"));
        return true;
    }
    Status(Update(Update::incomplete, "self-signed certificate could not be created"));
    return false;
}

bool Kadrill::GenerateSignature(const TxtSubstitution& mainTable, const TxtSubstitution& optionTable,
                                const std::vector<std::string>& inputs, const std::string& signaturePath,
                                const std::string& privateKeyPath, const std::string& passphrase,
                                const std::string& digest, const std::string& format,
                                const std::string& signatureTemplate)
{
    SignatureTool tool(statusEvent, Poco::Crypto::RSAKey::KL_1024, Poco::Crypto::RSAKey::EXP_LARGE);
    TxtSubstitution working(mainTable, optionTable);
    PackageProcessor processor(PackageProcessor::CloudInterfacePtr(), statusEvent);

    return RunAction(*this, "exception generating signature", "failed to generate signature", [&] {
        if (inputs.empty() || inputs.front().empty())
            throw Poco::InvalidArgumentException("file path is empty");
        if (signaturePath.empty())
            throw Poco::InvalidArgumentException("signature path is empty");
        // The key and a template file are read too.
        std::vector<std::string> read(inputs);
        read.push_back(privateKeyPath);
        read.push_back(signatureTemplate);
        RefuseOutputOverInputs(signaturePath, read);
        std::ifstream key;
        CmdPackages::OpenFileForReading(key, privateKeyPath, "private key path is empty",
                                        "unable to open private key for reading");

        // Only the first input named "stdin" reads the standard input.
        std::string stdinMarker = kStdin;
        for (std::size_t n = 1; n <= inputs.size(); ++n)
        {
            const std::string& input = inputs[n - 1];
            if (input.empty())
                throw Poco::OpenFileException("unable to open target file for reading");
            const bool standardInput = input == stdinMarker;
            if (standardInput)
                stdinMarker.clear();
            std::ifstream file;
            std::istream& message = OpenInput(input, standardInput, file);

            key.clear();
            key.seekg(0, std::ios::beg);
            std::ostringstream signature;
            const bool made = processor.SignMessage(tool, key, passphrase, digest, format, message, &signature);
            CmdPackages::ThrowIfUnreadable(message, input);
            if (!made)
                throw Poco::Exception("unable to generate hash for target file");
            if (n == 1)
                working.UpdateSubstitutionTable("{signature}", signature.str(), "");
            working.UpdateSubstitutionTable(Poco::format("{signature%?d}", n), signature.str(), "");
        }

        std::string text = LoadTemplate(signatureTemplate);
        if (text.empty())
            working.ExpandString("{sigtemplate}", "~xlt", &text);
        std::string expanded;
        // An undefined token stays as it is and still gives a result; only a
        // failed expansion gives none.
        if (!working.ExpandString(text, "~xlt", &expanded) && expanded.empty() && !text.empty())
            throw Poco::Exception("unable to expand the signature template");
        WriteOutput(signaturePath, expanded, "unable to open signature file for writing",
                    "unable to write signature file");
        Status(Update(Update::complete, "signature has been generated"));
    });
}

bool Kadrill::VerifySignature(const std::string& inputPath, const std::string& signaturePath,
                              const std::string& publicKeyPath, const std::string& digest,
                              const std::string& format)
{
    SignatureTool tool(statusEvent, Poco::Crypto::RSAKey::KL_1024, Poco::Crypto::RSAKey::EXP_LARGE);
    PackageProcessor processor(PackageProcessor::CloudInterfacePtr(), statusEvent);

    return RunAction(*this, "exception verifying signature", "failed to verify signature", [&] {
        if (inputPath.empty())
            throw Poco::InvalidArgumentException("file path is empty");
        std::ifstream inputFile;
        std::istream& message = OpenInput(inputPath, inputPath == kStdin, inputFile);
        std::ifstream signature;
        CmdPackages::OpenFileForReading(signature, signaturePath, "signature path is empty",
                                        "unable to open signature file for reading");
        std::ifstream key;
        CmdPackages::OpenFileForReading(key, publicKeyPath, "public key path is empty",
                                        "unable to open public key for reading");
        const bool verified = processor.VerifySignature(tool, key, digest, format, signature, message);
        CmdPackages::ThrowIfUnreadable(message, inputPath);
        CmdPackages::ThrowIfUnreadable(signature, signaturePath);
        if (!verified)
            throw Poco::Exception("signature verification failed for target file.");
        Status(Update(Update::complete, "signature is verified to be correct"));
    });
}

bool Kadrill::GenerateHash(const std::string& inputPath, const std::string& hashPath,
                           const std::string& digest, const std::string& format)
{
    SignatureTool tool(statusEvent, Poco::Crypto::RSAKey::KL_1024, Poco::Crypto::RSAKey::EXP_LARGE);
    PackageProcessor processor(PackageProcessor::CloudInterfacePtr(), statusEvent);

    return RunAction(*this, "exception generating cryptographic hash", "failed to generate hash", [&] {
        if (inputPath.empty())
            throw Poco::InvalidArgumentException("file path is empty");
        if (hashPath.empty())
            throw Poco::InvalidArgumentException("signature path is empty");
        RefuseOutputOverInputs(hashPath, {inputPath});
        std::ifstream inputFile;
        std::istream& message = OpenInput(inputPath, inputPath == kStdin, inputFile);
        std::ostringstream hash;
        const bool hashed = processor.HashMessage(tool, digest, format, message, &hash);
        CmdPackages::ThrowIfUnreadable(message, inputPath);
        if (!hashed)
            throw Poco::Exception("unable to generate hash for target file");
        WriteOutput(hashPath, hash.str(), "unable to open signature file for writing",
                    "unable to write encoded message.");
        Status(Update(Update::complete, "cryptographic hash has been generated"));
    });
}
