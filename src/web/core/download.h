// Downloads the panel streams from the agent to the browser (database dumps,
// files, backup files): the attachment header and the copy that never lets a
// broken transfer look whole.
#pragma once

#include <string>
#include <string_view>

#include "client/client.h"
#include "http/http.h"

namespace velqor::web {

// The attachment header of a download is files::contentDisposition.

// Copies body into the answer (the caller has set the headers; status 200 is
// sent here), a piece at a time, without holding the whole. When the stream
// fails after the answer started, or the browser goes, the answer is cut
// (ResponseWriter::abort): the browser sees a broken transfer, never a
// shorter whole file. Returns whether everything was sent; the failure is
// given in *why when asked.
bool sendStream(http::ResponseWriter& w, client::Reader& body, std::string* why = nullptr);

}  // namespace velqor::web
