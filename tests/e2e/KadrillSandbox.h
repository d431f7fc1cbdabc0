// A temporary directory holding a copy of the Kadrill program, so that a
// configuration file can lie beside it, and runs of that copy.
#ifndef KVT_TESTS_E2E_KADRILLSANDBOX_H
#define KVT_TESTS_E2E_KADRILLSANDBOX_H

#include "tests/support/RunProcess.h"
#include "tests/support/TestFiles.h"

#include <Poco/File.h>

#include <string>
#include <vector>

namespace kvt_test {

// Default logs go to the sandbox's "tmp".
class Sandbox
{
public:
    Sandbox()
    {
        Poco::File(PathOf("tmp")).createDirectories();
        Poco::File(KADRILL_BIN).copyTo(m_dir.directory());
    }

    std::string PathOf(const std::string& name) const { return m_dir.file(name); }

    void Write(const std::string& name, const std::string& text) const { kvt_test::WriteFile(PathOf(name), text); }

    std::string Read(const std::string& name) const { return kvt_test::ReadFile(PathOf(name)); }

    bool Exists(const std::string& name) const { return m_dir.exists(name); }

    void Configure(const std::string& properties) const { Write("Kadrill.properties", properties); }

    kvt_test::RunResult Run(const std::vector<std::string>& args, const std::string& input = "") const
    {
        kvt_test::RunOptions options;
        options.input = input;
        options.workingDir = m_dir.directory();
        options.env["TMPDIR"] = PathOf("tmp");
        return kvt_test::RunProcess(PathOf("Kadrill"), args, options);
    }

private:
    kvt_test::TempDir m_dir;
};

} // namespace kvt_test

#endif
