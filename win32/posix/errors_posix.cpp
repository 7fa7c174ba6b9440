// Last-error value, system error texts and the message box (see win32.h).
#include "port_posix.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Codes the stand-in does not list in win32.h but reports from FormatMessageA.
const DWORD kErrorInsufficientBuffer = 122;
const DWORD kErrorMrMidNotFound = 317;
const int kIdOk = 1;

thread_local DWORD t_lastError = ERROR_SUCCESS;

struct Text {
    DWORD code;
    const char* text;
};

// Our own wording; like the system's texts each ends in CR LF.
const Text kTexts[] = {
    {ERROR_SUCCESS, "The operation succeeded.\r\n"},
    {ERROR_INVALID_FUNCTION, "Incorrect function: the device is not a serial line.\r\n"},
    {ERROR_FILE_NOT_FOUND, "No such port or file.\r\n"},
    {ERROR_PATH_NOT_FOUND, "The path to the port does not exist.\r\n"},
    {ERROR_ACCESS_DENIED, "Permission denied: no right to open the port.\r\n"},
    {ERROR_INVALID_HANDLE, "The handle is not an open port.\r\n"},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory.\r\n"},
    {ERROR_GEN_FAILURE, "The device failed.\r\n"},
    {ERROR_SHARING_VIOLATION, "The port is in use by another program.\r\n"},
    {ERROR_NOT_SUPPORTED, "The device is not a serial port, or cannot do this.\r\n"},
    {ERROR_INVALID_PARAMETER, "A parameter is not valid.\r\n"},
    {ERROR_INVALID_NAME, "The port name is not valid.\r\n"},
    {ERROR_DIRECTORY, "The name is a directory, not a port.\r\n"},
    {kErrorInsufficientBuffer, "The buffer is too small.\r\n"},
    {ERROR_OPERATION_ABORTED, "The operation was interrupted.\r\n"},
    {ERROR_IO_DEVICE, "Input/output error on the device.\r\n"},
};

const char* TextFor(DWORD code) {
    for (const Text& t : kTexts)
        if (t.code == code) return t.text;
    return nullptr;
}

} // namespace

namespace standin {

DWORD Win32Error(int err) {
    switch (err) {
    case 0:
        return ERROR_SUCCESS;
    case ENOENT:
    case ENXIO:
    case ENODEV:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EBADF:
        return ERROR_ACCESS_DENIED;
    case EBUSY: // TIOCEXCL: another program holds the line
        return ERROR_SHARING_VIOLATION;
    case EISDIR:
        return ERROR_DIRECTORY;
    case ENAMETOOLONG:
    case ELOOP:
        return ERROR_INVALID_NAME;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    case ENOTTY:
    case EOPNOTSUPP:
        return ERROR_NOT_SUPPORTED;
    case EIO:
        return ERROR_IO_DEVICE;
    case EINTR:
        return ERROR_OPERATION_ABORTED;
    default:
        return ERROR_GEN_FAILURE;
    }
}

} // namespace standin

DWORD GetLastError(void) {
    return t_lastError;
}

void SetLastError(DWORD code) {
    t_lastError = code;
}

DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD id, DWORD lang, LPSTR buffer, DWORD size,
                     void* args) {
    if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || !buffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const char* text = TextFor(id);
    if (!text) {
        SetLastError(kErrorMrMidNotFound);
        return 0;
    }
    size_t len = strlen(text);
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        // `buffer` is really a char**; `size` is the least to allocate.
        size_t bytes = len + 1 > size ? len + 1 : size;
        char* mem = (char*)malloc(bytes);
        if (!mem) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        memcpy(mem, text, len + 1);
        *(char**)buffer = mem;
        return (DWORD)len;
    }
    if (len + 1 > size) {
        SetLastError(kErrorInsufficientBuffer);
        return 0;
    }
    memcpy(buffer, text, len + 1);
    return (DWORD)len;
}

HLOCAL LocalFree(HLOCAL mem) {
    free(mem);
    return nullptr;
}

// No windows here. The one window station counts as visible, so that the
// library goes the way of a desktop, where the box's text is also traced.
HWINSTA GetProcessWindowStation(void) {
    static char station;
    return &station;
}

BOOL GetUserObjectInformationA(HANDLE obj, int index, LPVOID info, DWORD size, LPDWORD needed) {
    if (needed) *needed = sizeof(USEROBJECTFLAGS);
    if (obj != GetProcessWindowStation() || index != UOI_FLAGS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!info || size < sizeof(USEROBJECTFLAGS)) {
        SetLastError(kErrorInsufficientBuffer);
        return FALSE;
    }
    USEROBJECTFLAGS f = {FALSE, FALSE, WSF_VISIBLE};
    memcpy(info, &f, sizeof f);
    return TRUE;
}

// No box on Linux, and nothing written to the application's streams, which
// belong to the application (a service's stderr may be its protocol): the
// library puts the text in its line trace. The box is "closed" at once.
int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
    (void)owner;
    (void)text;
    (void)caption;
    (void)type;
    return kIdOk;
}
