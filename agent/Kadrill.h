// The package agent's application class: options and help, the loggers of a
// run, the status handler that logs every status update, and the actions.
#ifndef KVT_AGENT_KADRILL_H
#define KVT_AGENT_KADRILL_H

#include "common/StatusUpdate.h"
#include "common/TxtSubstitution.h"
#include "platform/quellisext/QuellisExt.h"

#include <Poco/BasicEvent.h>
#include <Poco/Logger.h>
#include <Poco/Mutex.h>
#include <Poco/SharedPtr.h>
#include <Poco/Util/AbstractConfiguration.h>
#include <Poco/Util/Application.h>
#include <Poco/Util/OptionSet.h>

#include <istream>
#include <map>
#include <string>
#include <vector>

class Kadrill : public Poco::Util::Application
{
public:
    typedef Poco::BasicEvent<CmdPackages::StatusUpdate, Poco::FastMutex> StatusEventType;
    typedef std::map<std::string, std::string> PropertySet;
    typedef std::vector<PropertySet> PropertySetList;

    Kadrill();
    ~Kadrill() override;

    // Option errors show the help and leave no action to run; they never leave here.
    void init(int argc, char** argv);

    int KadrillMain(const std::vector<std::string>& args);

    void displayHelp();
    void handleHelp(const std::string& name, const std::string& value);

    void StatusHandler(const void* sender, CmdPackages::StatusUpdate& update);
    void Status(const CmdPackages::StatusUpdate& update) const;
    bool ReadLine(std::istream& in, std::string* out);
    Poco::Logger& verboselogger() const;

    // Actions, in the order they run.
    bool CreateRSAKeys(const std::string& keyLength, const std::string& exponent,
                       const std::string& privateKeyPath, const std::string& publicKeyPath,
                       const std::string& passphrase);
    bool CreateSelfCertificate(const std::string& certificatePath, const std::string& privateKeyPath,
                               const std::string& passphrase, const PropertySet& certificateProps);
    bool DispatchDirectives(const std::string& path, const TxtSubstitution& table);
    bool GenerateSignature(const TxtSubstitution& mainTable, const TxtSubstitution& optionTable,
                           const std::vector<std::string>& inputs, const std::string& signaturePath,
                           const std::string& privateKeyPath, const std::string& passphrase,
                           const std::string& digest, const std::string& format,
                           const std::string& signatureTemplate);
    bool VerifySignature(const std::string& inputPath, const std::string& signaturePath,
                         const std::string& publicKeyPath, const std::string& digest,
                         const std::string& format);
    bool GenerateHash(const std::string& inputPath, const std::string& hashPath,
                      const std::string& digest, const std::string& format);
    bool CreateWebServers(const std::string& passphrase, const std::string& ca,
                          const std::string& sslVerification, const std::string& clientCertificate,
                          const std::string& clientPrivateKey, const std::string& cipherType,
                          const PropertySetList& webServerProps, const PropertySetList& selfCertProps);

    // Cloud helpers on the application's own configuration; no action calls them.
    std::string LookupActivationData();
    Poco::SharedPtr<QORQuellisExt::IProxy> CreateProxy(Poco::Util::AbstractConfiguration& config);
    Poco::SharedPtr<QORQuellisExt::IQORCloudInterface, Poco::ReferenceCounter,
                    QORQuellisExt::IQORCloudInterface::ReleaseExtWebServer>
    CreateExtWebServer();

    // The application's status event; every reporting object of the actions raises on it.
    StatusEventType statusEvent;

protected:
    void initialize(Poco::Util::Application& self) override;
    void uninitialize() override;
    void reinitialize(Poco::Util::Application& self) override;
    void defineOptions(Poco::Util::OptionSet& options) override;
    void handleOption(const std::string& name, const std::string& value) override;
    int main(const std::vector<std::string>& args) override;

    bool helpRequested;
    PropertySetList macroProps;
    PropertySetList webServerProps;
    PropertySetList selfCertProps;
    // The configuration file could not be read: nothing may act on a partial configuration.
    bool configFailed;
};

#endif
