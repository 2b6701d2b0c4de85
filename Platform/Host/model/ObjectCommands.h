#pragma once

// The command attribute of host objects: writing a command text into
// attribute 1 (OBJ_ATTR_COMMAND) makes the host carry the command out on the
// object. A command text begins with one of the host's attribute strings
// (AttrStrings::key); the rest is the command's arguments. A command that
// fails, or a text that names no command, adds an entry to the root
// object's exception list.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <json/value.h>

#include "Host/base/String.h"
#include "Zeduvo/Errors.h"

namespace Yx {

class Object;

constexpr uint32_t OBJ_ATTR_COMMAND = 1;

namespace AttrStrings {
// Command words: 0 "Delete", 1 "Rename", 2 "Copy", 3 "Move", 4 "Unload",
// 5 "Reload", 32 "Show" (show the object in the 3D views); 182
// "ClippingBoxFolder", the folder kind of a transform that holds clipping
// boxes; empty for other numbers.
constexpr int SHOW = 32;
constexpr int CLIPPING_BOX_FOLDER_KEY = 182;
RV_1_1::String key(int number);
} // namespace AttrStrings

// Carries out the command `arguments` (the text after the command word,
// leading blank removed) on the object; null on success.
using ObjectCommand = std::function<ErrorPtr(Object& object, const RV_1_1::String& arguments)>;

namespace Attr {
// Writes `text` into attribute `number` of the object. For the command
// attribute the command runs at once on the calling thread (a command may
// start work on functor threads). Returns false for a null object, another
// attribute number, or a text that names no registered command, and when
// the command fails; the failure is also entered in the exception list.
bool setValue(Object* object, uint32_t number, const RV_1_1::String& text, const void* reserved1,
              const void* reserved2);
// Registers the command for a command word number (replacing an earlier one).
void registerCommand(int keyNumber, ObjectCommand command);
} // namespace Attr

// The tree's own commands, registered with the command words 0 and 3
// (ObjectTreeCommands.cpp): delete, and move into the object named by the
// reference text ("<reference> 1"); each refuses what it cannot carry out
// and then changes nothing.
ObjectCommand deleteObjectCommand();
ObjectCommand moveObjectCommand();
// Enters a failed command in the exception list of the object's root object.
void addRootException(Object& object, const RV_1_1::String& text);

// The exception list of the root objects: failed commands, newest last (at
// most 100 kept).
struct CommandFailure {
    std::string objectUuid;
    std::string command;
    Json::Value error;
};
std::vector<CommandFailure> commandFailures();
void clearCommandFailures();

} // namespace Yx
