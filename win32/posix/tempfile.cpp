// Temporary layout file: see platform.h.
