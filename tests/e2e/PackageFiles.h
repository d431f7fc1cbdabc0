// Reading the sync packages and manifests that Ombrix writes: entries through
// unzip, the manifest's nodes and tags.
#pragma once

#include "tests/e2e/OmbrixHarness.h"

#include <string>
#include <vector>

namespace kvt_test {

inline std::string EntryBytes(const std::string& zip, const std::string& name)
{
    RunResult r = RunProcess("unzip", {"-p", zip, name});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
}

inline Json Manifest(const std::string& zip)
{
    return Poco::JSON::Parser().parse(EntryBytes(zip, "manifest")).extract<Json>();
}

// The node at the item path below a manifest node (null when missing).
inline Json Node(Json node, const std::vector<std::string>& path)
{
    for (const auto& name : path) {
        if (!node || !node->has("RSCS")) {
            return nullptr;
        }
        node = node->getObject("RSCS")->getObject(name);
    }
    return node;
}

inline std::string Tag(const Json& node, const std::string& tag)
{
    return node && node->has(tag) ? node->getValue<std::string>(tag) : std::string("<none>");
}

} // namespace kvt_test
