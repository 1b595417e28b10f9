#pragma once
// The opener plugin: web, mail and telephone links go to the desktop's default handler.
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kestrimon::host {

// Accepts http and https links with a host part, mailto and tel links; refuses everything else
// (other schemes, white space or control characters). Error texts never repeat the link, which
// may carry a token.
Status check_open_url(std::string_view url);

// check_open_url, then the platform's default handler (started without a shell). Blocking: call
// it off the main thread.
Status open_url_with_default_handler(const std::string& url);

}  // namespace kestrimon::host
