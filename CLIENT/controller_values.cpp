/*
 * Registers a fixed table of class and keyword pairs with a script list, all served by one
 * provider. When a token is expanded, the provider reads the token's class and keyword, asks the
 * Controller passed as the user value for that value, and formats the result by the token's
 * argument.
 */
#include "CLIENT/controller_values.h"

#include "CLIENT/controller.h"
#include "UI/script.h"
#include "corelib/debug.h"
#include "corelib/text.h"

static const char THIS_MODULE[] = "CLIENT/controller_values";

namespace {

struct Published {
  const char* group;
  const char* name;
};

// "Language" and "User" take any keyword through SCRIPT_WILDCARD; each other entry names exactly
// one keyword.
constexpr Published kValues[] = {
    {"Language", SCRIPT_WILDCARD}, {"System", "Random"},        {"System", "Incrementor"},
    {"System", "Percent"},         {"System", "OutputFile"},    {"System", "OutputPath"},
    {"System", "InstallFile"},     {"Overall", "Percent"},      {"Download", "Percent"},
    {"Scanning", "Percent"},       {"Transfer", "Speed"},       {"Transfer", "DampedSpeed"},
    {"Transfer", "TotalMBytes"},   {"Transfer", "MBytesLeft"},  {"Transfer", "TimeLeft"},
    {"Network", "PortMapping"},    {"Network", "ExternalAddress"}, {"Network", "ExternalPort"},
    {"Network", "ListenPort"},     {"User", SCRIPT_WILDCARD},
};

// User values keep their full names ("User.SavePath"), which is what a token of the class spells.
int Provide(ScriptList*, const ScriptToken* token, const char* argument, void* user, char* output, int room) {
  char group[SCRIPT_NAME_SIZE], keyword[SCRIPT_NAME_SIZE], name[2 * SCRIPT_NAME_SIZE];
  char value[CONTROLLER_VALUE_SIZE] = "";
  ScriptList_GetClassName(token, group, sizeof group);
  ScriptList_GetKeywordName(token, keyword, sizeof keyword);
  // Only the class "User" keeps its prefix, so {User.SavePath} asks Controller_GetValue for group
  // "User" and name "User.SavePath"; other classes pass the bare keyword, such as "Percent".
  if (Text_CompareNoCase(group, "User") == 0)
    Text_Format(name, sizeof name, "%s.%s", group, keyword);
  else
    Text_Copy(name, keyword, sizeof name);
  // Without a controller the value stays "", and that empty text is what gets formatted.
  if (user) Controller_GetValue(static_cast<Controller*>(user), group, name, value, sizeof value);
  return ScriptList_FormatValue(value, argument, output, room);
}

}  // namespace

int ControllerValues_Register(ScriptList* list) {
  CHECK_POINTER(list);
  // Every entry is tried even after one fails; the result is 0 when any add failed.
  int added = 1;
  for (const Published& value : kValues)
    if (!ScriptList_Add(list, value.group, value.name, SCRIPT_TYPE_PROVIDER, Provide)) added = 0;
  return added;
}
