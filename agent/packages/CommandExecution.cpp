// Execution of a package's command for a directive: the substitution of its
// properties, the request lines written to the process and the relay of the
// process's answers to the cloud interface.
#include "agent/packages/PackageProcessor.h"

#include "agent/monitor/CommandMonitor.h"
#include "agent/monitor/DirectiveProcessor.h"
#include "common/JSONSugar.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/NumberFormatter.h>

#include <unistd.h>

#include <list>
#include <sstream>

namespace {

using CmdPackages::StatusUpdate;
using kvt_common::JSONSugar::GetValue;

// The property as text when the section has it; unreadable fails with the message.
bool ReadProperty(const Poco::JSON::Object& section, const std::string& name, std::string& value,
                  const std::string& unreadable)
{
    if (!section.has(name))
        return false;
    if (!GetValue(section, name, value))
        throw Poco::Exception(unreadable);
    return true;
}

std::string ExpandDef(const TxtSubstitution& table, const std::string& token)
{
    std::string text;
    table.ExpandString(token, "def", &text);
    return text;
}

}  // namespace

// ---------------------------------------------------------------------------
// Command property substitution

bool PackageProcessor::SubstituteCommandProperty(const TxtSubstitution& table, const Poco::JSON::Object& section,
                                                 const std::string& property, const std::string& defaultText,
                                                 const std::string& profile, std::string* expanded,
                                                 std::set<std::string>* tokens) const
{
    try
    {
        std::string text = defaultText;
        ReadProperty(section, property, text, "unable to read property in execute packet (" + property + ")");
        std::string scratch;
        if (!table.ExpandString(text, profile, expanded ? expanded : &scratch, tokens))
            throw Poco::Exception("failed substitution for property (" + property + ")");
        return true;
    }
    catch (const Poco::Exception& exc)
    {
        Exception(exc, "exception when substituting command property");
    }
    catch (...)
    {
        Exception("exception when substituting command property");
    }
    return false;
}

bool PackageProcessor::SubstituteCommandArgs(const TxtSubstitution& table, const Poco::JSON::Object& section,
                                             const std::string& property, std::vector<std::string>* args,
                                             std::set<std::string>* tokens) const
{
    try
    {
        std::string text;
        ReadProperty(section, property, text, "unable to read property in execute packet (" + property + ")");
        // Tokens first, then the split, then the escapes: a value with blanks
        // splits unless quoted, and an escaped character never splits.
        std::string intermediate;
        table.ExpandString(text, "~esc", &intermediate);
        std::vector<std::string> split;
        if (!table.ConvertArgs(intermediate, &split))
            throw Poco::Exception("failed when substituting command arguments");
        std::vector<std::string> scratch;
        if (!table.EscapeArgs(split, tokens, args ? args : &scratch))
            throw Poco::Exception("failed when escaping arguments");
        return true;
    }
    catch (const Poco::Exception& exc)
    {
        Exception(exc, "exception when substituting command arguments");
    }
    catch (...)
    {
        Exception("exception when substituting command arguments");
    }
    return false;
}

bool PackageProcessor::UpdateSubstitutionTable(const std::string& token, const std::string& value,
                                               const std::string& type) const
{
    return const_cast<TxtSubstitution&>(txt).UpdateSubstitutionTable(token, value, type);
}

// ---------------------------------------------------------------------------
// Directive execution

bool PackageProcessor::ExecuteDeploymentPackage(const TxtSubstitution& table, SignatureTool&, CloudInterfacePtr cloud,
                                                const std::string& type, const Poco::JSON::Object& section,
                                                const Poco::JSON::Object& directive, const std::string&,
                                                const std::string& directory, const std::string& executable,
                                                CommandImage* image) const
{
    try
    {
        Processing("start: execute deployment package");

        std::string heartbeat;
        if (!table.ExpandString("{heartbeat}", "def", &heartbeat))
            heartbeat = "30";
        std::string input;
        std::string stdinMode = ExpandDef(table, "{cmdstdin}");
        std::string stdoutMode = ExpandDef(table, "{cmdstdout}");
        std::string stderrMode = ExpandDef(table, "{cmdstderr}");

        TxtSubstitution::ContextPtr context = table.CreateNewContext();
        if (context.isNull())
            throw Poco::Exception("unable to create substitution context");
        if (executable.empty())
            throw Poco::Exception(Poco::format("unable to locate directive executable (%s)", executable));
        // A command that cannot start would only show as answers that never come.
        if (::access(executable.c_str(), X_OK) != 0)
            throw Poco::Exception(Poco::format("directive executable cannot be started (%s)", executable));

        ReadProperty(section, "heartbeat", heartbeat, "invalid heartbeat in packet");
        ReadProperty(section, "input", input, "invalid setting for input in packet");
        ReadProperty(section, "stdin", stdinMode, "invalid setting for stdin in packet");
        ReadProperty(section, "stdout", stdoutMode, "invalid setting for stdout in packet");
        ReadProperty(section, "stderr", stderrMode, "invalid setting for stderr in packet");

        context->UpdateSubstitutionTable("{inspath}", directory);
        context->UpdateSubstitutionTable("{heartbeat}", heartbeat);
        context->UpdateSubstitutionTable("{input}", input);
        context->UpdateSubstitutionTable("{cmdstdin}", stdinMode);
        context->UpdateSubstitutionTable("{cmdstdout}", stdoutMode);
        context->UpdateSubstitutionTable("{cmdstderr}", stderrMode);

        if (!DispatchDirectiveCommands(*context, cloud, type, directive, section, executable, std::string(),
                                       directory, image))
            throw Poco::Exception("failed to launch executable");
        Success("successfully executed package command processor for each directive command");
        return true;
    }
    catch (const Poco::Exception& exc)
    {
        Exception(exc, "exception when executing deployment package");
    }
    catch (...)
    {
        Exception("exception when executing deployment package");
    }
    return false;
}

bool PackageProcessor::DispatchDirectiveCommands(const TxtSubstitution& context, CloudInterfacePtr cloud,
                                                 const std::string& type, const Poco::JSON::Object& directive,
                                                 const Poco::JSON::Object& section, const std::string& command,
                                                 const std::string&, const std::string& directory,
                                                 CommandImage* image) const
{
    try
    {
        Processing("start: dispatch directive commands");
        std::string current = CreateWorkorder();

        std::string directiveId;
        std::string payload;
        std::string directiveText;
        Poco::JSON::Object::Ptr body;
        if (directive.has("directive"))
            body = kvt_common::JSONSugar::Extract<Poco::JSON::Object::Ptr>(directive.get("directive"));
        if (!body.isNull())
        {
            ReadProperty(*body, "id", directiveId, "invalid ID in packet");
            if (body->has("payload") && !body->get("payload").isEmpty())
            {
                const Poco::Dynamic::Var value = body->get("payload");
                payload = value.isString() ? value.extract<std::string>() : kvt_common::JSONSugar::condense(value);
            }
            directiveText = kvt_common::JSONSugar::condense(body);
        }

        std::string deviceId;
        if (!cloud.isNull())
            deviceId = s_CmdMonMgr.Facts().DeviceId(*cloud);
        std::string hostname = ExpandDef(context, "{device-hostname}");

        TxtSubstitution::ContextPtr directiveContext = context.CreateNewContext();
        if (directiveContext.isNull())
            throw Poco::Exception("unable to create substitution context");

        PKGDATA record;
        bool replace = false;
        std::string key;
        std::string launchWorkorder;
        CommandMonitorManager::MonitorPtr monitor;
        std::list<MSG> lines;
        {
            ExclusivePtr<PKGDATA, Poco::Mutex> entry;
            DEVDATA* device = nullptr;
            if (type == "logger")
            {
                record.needLaunch = true;
                record.removeWhenDone = true;
                key = current;
                launchWorkorder = current;
            }
            else if (type == "monitor")
            {
                key = ExpandDef(context, "{cmdsig}");
                if (!key.empty())
                    entry = s_pkgstate.LookupValue(key, record);
                if (!entry)
                    throw Poco::Exception(Poco::format("failed to acquire package tracking data (%s)", key));
                monitor = s_CmdMonMgr.LookupCmdMonitor(key);
                // A running monitor serves only directives for the command and
                // arguments it was launched from; another one is checked before
                // it replaces it.
                std::string argsText;
                if (section.has("args"))
                    GetValue(section, "args", argsText);
                const std::string launchedFrom = command + '\n' + argsText;
                if (!monitor.isNull() && entry->launchedFrom != launchedFrom)
                {
                    if (image && !image->Verify())
                        throw Poco::Exception("executable package has an invalid signature");
                    Warning("running command (%s) was launched from another path or arguments: replacing it", key);
                    monitor = nullptr;
                    replace = true;
                }
                if (monitor.isNull())
                {
                    entry->launchedFrom = launchedFrom;
                    for (auto& known : entry->devices)
                    {
                        known.second.opened = false;
                        known.second.startupSent = false;
                    }
                    record.needLaunch = true;
                }
                if (!deviceId.empty())
                {
                    std::map<std::string, std::string>::const_iterator named = entry->hostnames.find(deviceId);
                    if (named != entry->hostnames.end())
                        hostname = named->second;
                    else if (!hostname.empty())
                        entry->hostnames[deviceId] = hostname;
                }
                if (!hostname.empty())
                {
                    std::map<std::string, DEVDATA>::iterator found = entry->devices.find(hostname);
                    if (found == entry->devices.end())
                    {
                        DEVDATA fresh;
                        fresh.txt = context;
                        fresh.txt.UpdateSubstitutionTable("{open-workorder}", current, "pub");
                        fresh.openWorkorder = current;
                        std::pair<std::map<std::string, DEVDATA>::iterator, bool> stored =
                            entry->devices.emplace(hostname, fresh);
                        if (!stored.second)
                            throw Poco::Exception(Poco::format("failed to acquire device tracking data (%s)", hostname));
                        found = stored.first;
                        current = CreateWorkorder();
                    }
                    device = &found->second;
                    directiveContext->UpdateSubstitutionTable("{open-workorder}", device->openWorkorder, "pub");
                }
            }
            else
            {
                throw Poco::Exception(Poco::format("unsupported executable type (%s)", type));
            }

            const std::string stdinMode = ExpandDef(*directiveContext, "{cmdstdin}");
            const std::string payloadType = stdinMode == "TEXT" ? "txt" : (stdinMode == "JSON" ? "json" : "");

            directiveContext->UpdateSubstitutionTable("{directiveid}", directiveId);
            directiveContext->UpdateSubstitutionTable("{device-uuid}", deviceId, "pub");
            std::string expanded;
            directiveContext->ExpandString(directiveText, "~pri", &expanded);
            directiveContext->UpdateSubstitutionTable("{jsondirective}", expanded, "pub");
            expanded.clear();
            directiveContext->ExpandString(payload, "~pri", &expanded);
            directiveContext->UpdateSubstitutionTable("{payload}", expanded, payloadType);

            if (device)
            {
                if (!deviceId.empty() && !device->opened)
                {
                    lines.push_back(MSG{device->openWorkorder, std::string(), cloud, false});
                    device->cloud = cloud;
                    device->opened = true;
                }
                if (!device->startupSent)
                {
                    device->txt.UpdateSubstitutionTable("{workorder}", current);
                    std::string startup;
                    if (!SubstituteCommandProperty(device->txt, section, "startup", std::string(), "~pri", &startup,
                                                   nullptr))
                        throw Poco::Exception("failed to process device startup message");
                    if (!startup.empty())
                    {
                        lines.push_back(MSG{current, startup, CloudInterfacePtr(), false});
                        current = CreateWorkorder();
                    }
                    device->startupSent = true;
                }
            }
        }

        if (record.needLaunch)
        {
            Processing("substituting command arguments");
            directiveContext->UpdateSubstitutionTable("{workorder}", current);
            std::vector<std::string> args;
            if (!SubstituteCommandArgs(*directiveContext, section, "args", &args, nullptr))
                throw Poco::Exception("failed to process command arguments");
            if (replace)
                EndCommand(key, directiveId, false, "Replacing command -- removing monitor");
            monitor = s_CmdMonMgr.LookupCmdMonitor(cloud, key, context, command, args, directory, launchWorkorder,
                                                   directiveId, image);
            if (monitor.isNull())
                throw Poco::Exception("failed to lookup command monitor");
        }

        Processing("substituting standard input");
        directiveContext->UpdateSubstitutionTable("{workorder}", current);
        std::string input;
        if (!SubstituteCommandProperty(*directiveContext, section, "input", "{jsondirective}", "~pri", &input,
                                       nullptr))
            throw Poco::Exception("failed to process command standard input");
        if (!input.empty())
            lines.push_back(MSG{current, input, CloudInterfacePtr(), record.removeWhenDone});

        try
        {
            for (const MSG& line : lines)
            {
                // A packet carries its workorder only when the workorder has a record,
                // and the launch made one for the launch workorder alone. The empty
                // command reuses the running monitor and never launches another.
                if (!monitor.isNull() && line.workorder != launchWorkorder)
                    s_CmdMonMgr.LookupCmdMonitor(cloud, key, context, std::string(), std::vector<std::string>(),
                                                 directory, line.workorder, directiveId);
                if (monitor.isNull() ||
                    !monitor->SendCmdMessage(s_CmdMonMgr, line.workorder, "request", line.message, std::string(),
                                             line.cloud, line.closeStdin))
                    throw Poco::Exception("failed to send stdin message to command processor");
                if (line.message.empty())
                    continue;
                if (!MonitorExecutable(monitor, cloud, *directiveContext, line.workorder, line.closeStdin))
                    throw Poco::Exception(Poco::format("failure when processing directive (%s)",
                                                       directiveContext->MaskSecrets(line.message)));
                Processing("dispatched directive command (%s)", directiveContext->MaskSecrets(line.message));
            }
        }
        catch (...)
        {
            // A failed request leaves no process behind: a logger, or a monitor
            // that gave up, ends the way abort ends it.
            if (!monitor.isNull() && (record.removeWhenDone || !monitor->IsRunning()))
                EndCommand(key, directiveId, record.removeWhenDone, "Failed command -- removing monitor");
            throw;
        }

        if (record.removeWhenDone)
            EndCommand(key, directiveId, true, "Completed command -- removing monitor");
        Information("successfully processed directive and all commands");
        return true;
    }
    catch (const Poco::Exception& exc)
    {
        Exception(exc, "exception when dispatching directive commands to logging executable");
    }
    catch (...)
    {
        Exception("exception when dispatching directive commands to logging executable");
    }
    return false;
}

void PackageProcessor::EndCommand(const std::string& key, const std::string& directiveId, bool reportExit,
                                  const std::string& note) const
{
    Processing(note);
    int exitCode = 0;
    try
    {
        // Grace period, then kill; the process is reaped and its readers end.
        if (!s_CmdMonMgr.RemoveCmdMonitor(key, &exitCode))
            return;
    }
    catch (const Poco::Exception& exc)
    {
        Exception(exc, "exception when removing command monitor");
        return;
    }
    if (reportExit)
        Status(StatusUpdate::UpdateDirective(StatusUpdate::terminated, directiveId,
                                             Poco::NumberFormatter::format(exitCode)));
}

// ---------------------------------------------------------------------------
// Monitored execution relay

bool PackageProcessor::MonitorExecutable(Poco::SharedPtr<CommandMonitor> monitor, CloudInterfacePtr cloud,
                                         const TxtSubstitution&, const std::string& workorder,
                                         bool stdinClosed) const
{
    bool result = true;
    try
    {
        Processing("start: begin monitoring work request (%s)", workorder);
        DirectiveProcessor processor(StatusEvent());
        if (monitor.isNull())
            throw Poco::Exception("failed to allocate process handle and command monitor");
        int answers = 0;
        for (;;)
        {
            CommandMonitor::Msg answer;
            CommandMonitor::WaitEnd why = CommandMonitor::WaitEnd::Answered;
            if (!monitor->GetCmdResponse(workorder, &answer, &why))
            {
                // An answer that never came is not a finished request. Output in
                // packets ends a request only with its "complete" packet; plain
                // output ending after some lines is that command's whole answer.
                if (why == CommandMonitor::WaitEnd::TimedOut || why == CommandMonitor::WaitEnd::Untracked)
                {
                    Failed("no response to work request (%s)", workorder);
                    result = false;
                }
                else if (why == CommandMonitor::WaitEnd::Refused)
                {
                    Failed("work request (%s) failed: the command wrote a line past the PacketSizeLimit", workorder);
                    result = false;
                }
                else if (answers == 0 || monitor->AnswersInPackets())
                {
                    Failed("command ended without answering work request (%s)", workorder);
                    result = false;
                }
                break;
            }
            ++answers;
            Processing("Received application message: %s", answer.FormattedMsg());

            StatusUpdate::eStatCat counted = answer.category;
            std::ostringstream reply;
            if (answer.packet.isNull())
                Status(static_cast<const StatusUpdate&>(answer));
            else
                counted = processor.ProcessPackagePacket(cloud, answer, &reply).category;

            const std::string replyText = reply.str();
            if (!stdinClosed && !replyText.empty())
                monitor->SendCmdMessage(s_CmdMonMgr, std::string(), "response", replyText, std::string(), cloud,
                                        false);

            if (counted == StatusUpdate::complete)
                break;
            if (counted == StatusUpdate::incomplete)
            {
                Failed("work request reported incomplete (%s)", workorder);
                result = false;
                break;
            }
        }
    }
    catch (const Poco::Exception& exc)
    {
        Exception(exc, "exception when launching logging executable");
        result = false;
    }
    catch (...)
    {
        Exception("exception when launching logging executable");
        result = false;
    }
    try
    {
        if (!monitor.isNull())
            monitor->EndCmdMessage(workorder);
    }
    catch (...)
    {
    }
    s_CmdMonMgr.CloseWorkorder(workorder);
    return result;
}

PackageProcessor::StatusAndDirectiveProcessor::StatusAndDirectiveProcessor(CmdPackages::StatusUpdater* target_):
    CmdPackages::StatusUpdater(),
    target(target_)
{
}

void PackageProcessor::StatusAndDirectiveProcessor::StatusHandler(const void* sender,
                                                                  CmdPackages::StatusUpdate& update)
{
    try
    {
        if (target)
            target->StatusHandler(sender, update);
    }
    catch (const Poco::Exception& exc)
    {
        Exception(exc, "exception in package status processor");
    }
    catch (...)
    {
        Exception("exception in package status processor");
    }
}
