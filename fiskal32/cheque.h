// Internals of the cheque command, shared with its tests.
#pragma once

// Number-list parsers of the cheque layout: 1 when `buffer` holds exactly
// 2, 3 or 4 numbers separated by commas (other characters are skipped, a
// later digit run replaces an earlier one in the same slot), else 0. Slots
// start at -1. A digit run of 20 digits or more fails; a run too big for an
// int is stored as INT_MAX.
int sscanf2(const char* buffer, int* a, int* b);
int sscanf3(const char* buffer, int* a, int* b, int* c);
int sscanf4(const char* buffer, int* a, int* b, int* c, int* d);

// The bracket rule of the layout copy: the part of `pedaco` to write. From
// its first "[" on when a "]" follows that "[", else the whole piece.
const char* FiltraColchete(const char* pedaco);
