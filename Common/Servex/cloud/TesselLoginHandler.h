#pragma once

#include <json/value.h>

#include "Servex/frame/JsonRequestCallback.h"

// The Tessel session routes.
namespace TesselLoginHandler {
// The body keys of the login, the same texts as the settings' Tessel keys.
extern const char* const KEY_SUBDOMAIN;
extern const char* const KEY_DOMAIN;
extern const char* const KEY_USERNAME;
extern const char* const KEY_PASSWORD_CIPHER;

// POST /kv/v1/tessel/login {"Tessel.Subdomain", "Tessel.Domain", "Tessel.Username", "Tessel.PasswordCipher"}.
void login(Yx::JsonRequestCallback& request, const Json::Value& body);
// POST /kv/v1/tessel/logout (the body is ignored).
void logout(Yx::JsonRequestCallback& request, const Json::Value& body);
// GET /kv/v1/tessel/whoami: {"RoleIds": [...]}.
void whoAmI(Yx::JsonRequestCallback& request, const Json::Value& body);
} // namespace TesselLoginHandler
