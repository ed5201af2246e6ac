// Platform layer: a file's permission bits.
#pragma once

// Gives path the permission bits of model (a copied program stays executable). 1 on success.
int Os_FileCopyMode(const char* model, const char* path);
