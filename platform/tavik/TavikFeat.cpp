// The server's features (server.json "features": [{"name", "value", "options"}],
// in the server's order).
#include "platform/tavik/TavikFeat.h"
#include "platform/tavik/TavikServerSide.h"

namespace {

OstrelStatus featurePairs(OstrelServerHandle* server, char*** names, char*** values, int32_t* count,
                          const char* function, const char* member)
{
    return osim::onServer(server, function, [&](const std::shared_ptr<osim::Server>& srv, osim::Call& call) {
        if (!names || !values || !count)
            return static_cast<int>(OSTREL_E_ARGUMENT);
        std::vector<std::string> nameTexts, valueTexts;
        osim::JsonArray features = srv->read("server.json")->getArray("features");
        for (std::size_t i = 0; features && i < features->size(); ++i) {
            osim::Json feature = features->getObject(static_cast<unsigned>(i));
            nameTexts.push_back(srv->outText(tavik::member(feature, "name")));
            valueTexts.push_back(srv->outText(tavik::member(feature, member)));
        }
        int32_t valueCount = 0;
        *names = tavik::listOut(nameTexts, count, srv);
        *values = tavik::listOut(valueTexts, &valueCount, srv);
        call.arg("count", static_cast<std::int64_t>(*count));
        return 0;
    });
}

} // namespace

extern "C" {

OstrelStatus FEAT_getFeatureList(OstrelServerHandle* server, char*** names, char*** values, int32_t* count, void*)
{
    return featurePairs(server, names, values, count, "FEAT_getFeatureList", "value");
}

OstrelStatus FEAT_getFeatureOptions(OstrelServerHandle* server, char*** names, char*** options, int32_t* count,
                                    void*)
{
    return featurePairs(server, names, options, count, "FEAT_getFeatureOptions", "options");
}

} // extern "C"
