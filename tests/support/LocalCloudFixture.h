// A fixture base whose tests reach a local cloud service through the
// cloud-interface library: the run's interface and the working clone the
// package code takes.
#pragma once

#include "agent/packages/PackageProcessor.h"
#include "tests/support/LocalCloudProcess.h"

#include <gtest/gtest.h>

#include <string>

namespace kvt_test {

template <class Base = ::testing::Test>
class LocalCloudFixture : public Base
{
protected:
    typedef Poco::SharedPtr<QORQuellisExt::IQORCloudInterface, Poco::ReferenceCounter,
                            QORQuellisExt::IQORCloudInterface::ReleaseExtWebServer>
        RunCloudPtr;

    void SetUp() override
    {
        std::string text;
        ASSERT_TRUE(Initialize_ICloudInterface("{}", text)) << text;
        runCloud = RunCloudPtr(Create_QORCloudInterface(nullptr, nullptr, service.url().c_str(), 0));
        ASSERT_FALSE(runCloud.isNull());
        working = PackageProcessor::CloudInterfacePtr(runCloud->CloneInterface(0, 0, 0));
        ASSERT_FALSE(working.isNull());
    }

    void TearDown() override
    {
        working = nullptr;
        runCloud = nullptr;
        Terminate_ICloudInterface();
    }

    LocalCloudProcess service;
    RunCloudPtr runCloud;
    PackageProcessor::CloudInterfacePtr working;
};

}  // namespace kvt_test
