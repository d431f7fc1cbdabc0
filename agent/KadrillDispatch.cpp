// The Dispatch action: directive packets, one JSON object per line, from a
// file or standard input, each handed to package processing in turn while
// the run's web services and cloud interface are up.
#include "agent/Kadrill.h"

#include "agent/cloud/PkgAppWebServices.h"
#include "agent/packages/FileStreams.h"
#include "agent/packages/PackageProcessor.h"
#include "agent/webservices/WebServices.h"
#include "common/BoundedLines.h"
#include "common/JSONSugar.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <fstream>
#include <iostream>
#include <memory>
#include <vector>

namespace {

using CmdPackages::StatusUpdate;

// A non-empty command array, or a non-empty directive object.
bool HasDirective(const Poco::JSON::Object& packet)
{
    Poco::JSON::Array::Ptr commands = packet.getArray("directive");
    if (!commands.isNull())
        return commands->size() > 0;
    Poco::JSON::Object::Ptr directive = packet.getObject("directive");
    return !directive.isNull() && directive->size() > 0;
}

std::string Expanded(const TxtSubstitution& table, const std::string& token)
{
    std::string value;
    table.ExpandString(token, "def", &value);
    return value;
}

} // namespace

bool Kadrill::DispatchDirectives(const std::string& path, const TxtSubstitution& table)
{
    WebServices::PKIInfo pki(statusEvent);
    PackageProcessor processor(PackageProcessor::CloudInterfacePtr(), statusEvent);
    Poco::SharedPtr<PkgAppWebServices> services;
    std::unique_ptr<std::ifstream> file;
    std::vector<StatusUpdate> failures;
    bool result = false;

    processor.txt = table;
    Status(StatusUpdate(StatusUpdate::processing, "dispatching directives"));
    try
    {
        const std::string root = Expanded(processor.txt, "{inspath}");
        const std::string keyPath = Expanded(processor.txt, "{sigpubkey}");
        const std::string digest = Expanded(processor.txt, "{sigdigest}");
        const std::string format = Expanded(processor.txt, "{sigformat}");

        services = new PkgAppWebServices(*this, statusEvent, processor.txt, nullptr, config());
        if (services.isNull())
            throw Poco::Exception("unable to allocate Agent web services");

        std::string key;
        if (!keyPath.empty() && !pki.ReadFromFile(keyPath, &key))
            throw Poco::Exception(Poco::format("unable to read public signature key (%s)", keyPath));

        processor.txt = services->SeeWebServicesState().table;

        if (path.empty())
            throw Poco::Exception("directive file path is empty");
        std::istream* input = &std::cin;
        if (path != "stdin")
        {
            file.reset(new std::ifstream);
            CmdPackages::OpenForReading(*file, path, "unable to open directive target file for reading");
            input = file.get();
        }
        if (!input->good())
            throw Poco::Exception("unable to open directive target file for reading");

        const std::size_t limit = kvt_common::PacketSizeLimit();
        for (;;)
        {
            std::string line;
            Poco::JSON::Object::Ptr packet;
            const kvt_common::BoundedLine read = kvt_common::ReadBoundedLine(*input, line, limit);
            if (input->bad())
                break;
            if (read == kvt_common::BoundedLine::TooLong)
                Status(StatusUpdate(StatusUpdate::warning,
                                    Poco::format("directive line longer than %?d bytes, the PacketSizeLimit -- skipping",
                                                 limit)));
            else if (line.empty() || line[0] != '{')
                Status(StatusUpdate(StatusUpdate::warning, "each line in a directive file must begin with '{'."));
            else if (!kvt_common::JSONSugar::ParseJSON(Poco::Dynamic::Var(line), packet) || packet.isNull())
                Status(StatusUpdate(StatusUpdate::warning, "invalid JSON (a packet must not span a single line)"));
            else if (!HasDirective(*packet))
                Status(StatusUpdate(StatusUpdate::warning, "invalid directive (command array missing)"));
            else if (!packet->has("package"))
                Status(StatusUpdate(StatusUpdate::warning, "directive does not have a package -- skipping"));
            else
            {
                Status(StatusUpdate(StatusUpdate::processing, "dispatching directive for package processing"));
                // The run's own interface, sharing its count; package processing clones it.
                const PackageProcessor::CloudInterfacePtr cloud(services->SeeCloudInterface());
                if (processor.ProcessCmd(cloud, root, key, digest, format, line, *packet))
                    Status(StatusUpdate(StatusUpdate::success, "package processing succeeded"));
                else
                    Status(StatusUpdate(StatusUpdate::failed, "package processing failed"));
            }
            line.clear();
            Status(StatusUpdate(StatusUpdate::processing, "reading directive on next line"));
            if (!input->good())
                break;
        }
        CmdPackages::ThrowIfUnreadable(*input, path);
        Status(StatusUpdate(StatusUpdate::complete, "dispatched directives"));
        result = true;
    }
    catch (const Poco::Exception& exc)
    {
        failures.push_back(StatusUpdate::Exception(exc, "exception dispatching directives"));
    }
    catch (...)
    {
        failures.push_back(StatusUpdate::Exception("exception dispatching directives"));
    }

    if (file)
        file->close();
    if (!failures.empty())
    {
        failures.push_back(StatusUpdate(StatusUpdate::incomplete, "failed to dispatch directives"));
        for (const StatusUpdate& update : failures)
            Status(update);
    }
    // Monitors report into the status event and relay through the cloud
    // library: they end before either goes away.
    PackageProcessor::s_CmdMonMgr.RemoveAll();
    services = nullptr;
    return result;
}
