// Server texts come in the server's own encoding; what Ombrix logs or stores
// is UTF-8.
#pragma once

#include "sync/session/OstrelSession.h"

#include <string>

namespace Ombrix {

// The converter for a session's encoding (MacRoman when there is no session).
inline Poco::SharedPtr<QORSTRINGCONVERT::UTF8Converter> ServerTextConverter(
    const Poco::SharedPtr<kvt_common::OstrelSession>& session)
{
    const std::string encoding = session && !session->Encoding().empty() ? session->Encoding() : "MacRoman";
    return kvt_common::OstrelSession::LookupUTF8Converter(encoding);
}

// A text of the server as UTF-8 (empty for a null text).
inline std::string ServerText(QORSTRINGCONVERT::UTF8Converter& converter, const char* text)
{
    return text ? converter.Convert(text) : std::string();
}

} // namespace Ombrix
