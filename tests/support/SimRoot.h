// A private simulator root for one test: OSTREL_SIM_ROOT points into a
// temporary folder for the object's life.
#pragma once

#include "tests/support/TestFiles.h"

#include <Poco/File.h>

#include <cstdlib>
#include <string>

namespace kvt_test {

class SimRoot
{
public:
    SimRoot() { ::setenv("OSTREL_SIM_ROOT", dir_.path().c_str(), 1); }
    ~SimRoot() { ::unsetenv("OSTREL_SIM_ROOT"); }
    const std::string& path() const { return dir_.path(); }
    // Makes an empty server folder for the address.
    std::string addServer(const std::string& address) const
    {
        std::string folder = dir_.path() + "/" + address;
        Poco::File(folder).createDirectories();
        return folder;
    }

private:
    TempDir dir_;
};

} // namespace kvt_test
