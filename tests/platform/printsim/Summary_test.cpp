// The summary of a manifest counts items, not the groups above them, shows
// skipped items apart from applied ones and names each failed item.
#include "tools/printsim/Summary.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// Groups with results of their own (a profile type, the patch list) above the
// items; an item whose detail nodes carry no result; a skipped logical
// printer; a section that was not applied at all.
const char* const kManifest = R"({"RKNG":"failed:not all items applied","RSCS":{
  "profilesdesc":{"RKNG":"failed:some profiles not applied","RSCS":{
    "OUTPUT":{"RKNG":"failed:some profiles not applied to Velmar","RSCS":{
      "1":{"DATA":{},"RKNG":"success:profile applied to Velmar"},
      "2":{"DATA":{},"RKNG":"failed:unable to upload profile"}}},
    "SIMULATION":{"RKNG":"success:profiles applied to Velmar","RSCS":{
      "3":{"DATA":{},"RKNG":"warning:profile is locked, but is already on Velmar"}}}}},
  "patchlog":{"RKNG":"success:patches applied","RSCS":{
    "patches":{"RKNG":"success:patches applied","RSCS":{
      "patch0":{"DATA":{},"RKNG":"success:already installed"}}}}},
  "logicalprinters":{"RKNG":"success:logical printers applied","RSCS":{
    "Default Printer":{"DATA":{},"RKNG":"success:already applied"},
    "Hidden":{"DATA":{},"RKNG":"success:skipped this logical printer"},
    "Office":{"DATA":{},"RKNG":"success:logical printer applied"}}},
  "trayassociations":{"RKNG":"success:tray association applied","RSCS":{
    "1":{"RKNG":"success:tray association applied","RSCS":{"a":{"DATA":{}},"b":{"DATA":{}}}}}},
  "velmarinfo":{"RSCS":{"serial":{"DATA":"X1"}}}}})";

TEST(PrintsimSummary, CountsItemsShowsSkippedApartAndListsFailures)
{
    std::ostringstream out;
    printsim::printSummary(kManifest, out);
    EXPECT_EQ(out.str(),
              "section               items  applied  equal  skipped  warnings  failed  result\n"
              "logicalprinters           3        1      1        1         0       0  success:logical printers applied\n"
              "patchlog                  1        0      1        0         0       0  success:patches applied\n"
              "profilesdesc              3        1      0        0         1       1  failed:some profiles not applied\n"
              "trayassociations          1        1      0        0         0       0  success:tray association applied\n"
              "velmarinfo                0        0      0        0         0       0  -\n"
              "package: failed:not all items applied\n"
              "failed items:\n"
              "  /profilesdesc/OUTPUT/2: unable to upload profile\n");
}

} // namespace
