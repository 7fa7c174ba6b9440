// Profile reader: see win32.h (GetPrivateProfileStringA).
