/*
 * Echoes a request back in one final reply, filling in a content type only when it is empty.
 */
#include "Reqhub/EchoHandler.h"

namespace EchoHandler {

void processAll(Reqhub::RequestCallback& request, const std::vector<uint8_t>& body, const std::string& contentType)
{
    request.sendResponse(Reqhub::StatusCode::OK, body,
                         contentType.empty() ? std::string("application/octet-stream") : contentType);
}

} // namespace EchoHandler
