#pragma once

// The preview-image routes: a scan's preview rendered from its points, and
// the preview image file of a project on disk (read and replaced). Replies
// carry an entity tag; a request presenting it gets 304.

#include <string>
#include <vector>

#include "Reqhub/RequestCallback.h"

namespace Json {
class Value;
}
namespace Yx {
class JsonRequestCallback;
}

namespace PreviewImageHandler {
void get(Reqhub::RequestCallback& request, const std::vector<unsigned char>& body, const std::string& contentType);
}

namespace ProjectPreviewImageHandler {
void get(Yx::JsonRequestCallback& request);
void post(Yx::JsonRequestCallback& request, const Json::Value& body);
}
