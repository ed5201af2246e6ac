// The download controller's values as skin keywords: {Download.Percent}, {Transfer.Speed},
// {System.OutputFile}, {User.SavePath}, {Language.NAME} and the rest, each formatted by the
// token's argument. Kept apart from the controller so that only this file needs the skin library.
#pragma once

struct ScriptList;

// Registers every class and keyword the controller publishes. The providers read the Controller
// handed to ScriptList_Process as its user value; without one they write the empty text.
int ControllerValues_Register(ScriptList* list);
