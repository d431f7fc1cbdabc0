// Pellant, the HTTP response plug-in that the agent loads at run time.
//
// Loaded privately (RTLD_LOCAL) and reached only through the loaded handle:
// its entry points carry the same names as those of QuellisExt, which the
// agent links, so each caller must look them up in its own library.
//
// Entry points:
//   Initialize_ICloudInterface  configuration as JSON text, a text object the
//                               caller leaves empty; returns true.
//   Terminate_ICloudInterface   once per successful initialisation.
//   Create_IHTTPInterface       one interface per local HTTP request, freed
//                               with its Release.
//   Pellant_State               counters, for tests and diagnostics.
#pragma once

#include "platform/quellisext/QuellisExt.h"

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <ostream>
#include <string>

#define PELLANT_EXPORT __attribute__((visibility("default")))

extern "C" {

struct PellantState
{
    long initialised;   // calls of Initialize_ICloudInterface
    long terminated;    // calls of Terminate_ICloudInterface
    long liveInterfaces;  // made by Create_IHTTPInterface, not yet released
};

PELLANT_EXPORT bool Initialize_ICloudInterface(const char* configJSON, std::string& text);
PELLANT_EXPORT void Terminate_ICloudInterface();
// The interface answers for one server request; its operations report
// "not supported" (-1, 0, false or null) except Release. reserved must be 0.
PELLANT_EXPORT QORQuellisExt::ICloudInterface* Create_IHTTPInterface(QORQuellisExt::INotificationCenter* centre,
                                                                     Poco::Net::HTTPServerRequest& request,
                                                                     Poco::Net::HTTPServerResponse& response,
                                                                     std::ostream& out, int reserved);
PELLANT_EXPORT void Pellant_State(PellantState* state);

}
