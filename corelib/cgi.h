// Escaping of query texts and the conversion of plain text into HTML.
#pragma once

// Letters, digits and @ * - _ . stay, a blank becomes '+', every other byte %XX. Cut when full.
int Cgi_Escape(const char* text, char* out, int size);
// %XX (either case) becomes that byte, '+' a blank; a '%' without two hex digits stays.
int Cgi_Unescape(const char* text, char* out, int size);
// Line feeds become <BR>, the characters " & < > and the text (c) become entities; with link 1,
// web addresses (http://, ftp://, www.) shorter than 120 characters become anchors.
int Cgi_ToHtml(const char* text, char* out, int size, int link);
