#include "agent/packages/PackageProcessor.h"

#include "agent/packages/CloudExchange.h"
#include "agent/webservices/ReportFailures.h"
#include "common/HeldFiles.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/StreamCopier.h>

#include <fcntl.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

namespace {

const std::size_t kCopyBlockSize = 8192;

// Status texts of one direction of a local copy.
struct CopyTexts
{
    const char* start;
    const char* cannotOpen;
    const char* nothingCopied;
    const char* incomplete;
    const char* done;
    const char* context;
    const char* closing;
};

const CopyTexts kCopyFromFile = {"copying local package", "can't open local package", "can't copy local package",
                                 "can't completely read local package", "local packaged copied",
                                 "exception when copying package", "unable to copy local package"};

const CopyTexts kCopyToFile = {"copying package to local storage", "can't create local file storage",
                               "can't copy to local file storage", "can't completely write to local file storage",
                               "package copied to local file storage", "exception copying package to local storage",
                               "unable to copy package to local file storage"};

// Opens the file side with open(), then copies in to out block by block.
bool CopyBlocks(const CmdPackages::StatusUpdater& reporter, const CopyTexts& texts,
                const std::function<bool()>& open, std::istream& in, std::ostream& out)
{
    const bool copied = ReportFailures(reporter, texts.context, [&]() {
        reporter.Processing(texts.start);
        const char* failure = texts.cannotOpen;
        if (open())
        {
            const std::streamsize count = Poco::StreamCopier::copyStream(in, out, kCopyBlockSize);
            out.flush();
            if (count == 0)
                failure = texts.nothingCopied;
            else if (!in.eof() || !out)
                failure = texts.incomplete;
            else
            {
                reporter.Information(texts.done);
                return true;
            }
        }
        reporter.Failed(failure);
        reporter.Failed(texts.context);
        return false;
    });
    if (!copied)
        reporter.Failed(texts.closing);
    return copied;
}

} // namespace

bool PackageProcessor::DownloadPackage(CloudInterfacePtr cloud, const std::string& path, std::ostream& output) const
{
    Processing("downloading package from network storage");
    Processing("download package path (%s)", path);
    return ReportFailures(*this, "failed to download agent package", [&]() {
        if (cloud.isNull())
            throw Poco::Exception("Invalid cloud interface");
        Processing("requesting agent package");
        std::stringstream head;
        CmdPackages::CloudExchange::Send(*cloud, Poco::Net::HTTPRequest::HTTP_GET, path, nullptr, head, output,
                                         "failed API request to download agent package");
        Information("agent package has been retrieved");
        return true;
    });
}

bool PackageProcessor::CopyPackage(const std::string& path, std::ostream& output) const
{
    std::ifstream file;
    return CopyBlocks(*this, kCopyFromFile,
                      [&]() {
                          file.open(path, std::ios::in | std::ios::binary);
                          return file.is_open();
                      },
                      file, output);
}

bool PackageProcessor::SavePackage(std::istream& input, const std::string& path) const
{
    std::ofstream file;
    return CopyBlocks(*this, kCopyToFile,
                      [&]() {
                          file.open(path, std::ios::out | std::ios::binary | std::ios::trunc);
                          return file.is_open();
                      },
                      input, file);
}

bool PackageProcessor::SavePackage(std::istream& input, const kvt_common::HeldFolder& folder,
                                   const std::vector<std::string>& parts) const
{
    std::unique_ptr<kvt_common::DescriptorStream> stream;
    std::ostream file(nullptr);
    return CopyBlocks(*this, kCopyToFile,
                      [&]() {
                          try
                          {
                              // Folders on the way must be there: nothing makes them.
                              stream.reset(new kvt_common::DescriptorStream(folder.ReachParent(parts, false).OpenFile(
                                  parts.back(), O_WRONLY | O_CREAT | O_TRUNC)));
                          }
                          catch (const Poco::FileException&)
                          {
                              return false;
                          }
                          file.rdbuf(stream->rdbuf());
                          return true;
                      },
                      input, file);
}
