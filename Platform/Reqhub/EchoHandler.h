#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Reqhub/RequestCallback.h"

namespace EchoHandler {

// Answers 200 with the request body and its content type unchanged
// ("application/octet-stream" when the request had none).
void processAll(Reqhub::RequestCallback& request, const std::vector<uint8_t>& body, const std::string& contentType);

} // namespace EchoHandler
