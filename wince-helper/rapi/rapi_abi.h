#pragma once

// The Windows CE Remote API as the helper calls it: the records it exchanges and the
// signatures of the procedures it looks up by name. Texts are zero-terminated UTF-16.
//
// On Windows the procedures live in rapi.dll and the session event is a kernel handle. Here a
// stand-in library of the same procedures takes its place; a waitable handle is then a file
// descriptor (cast to a handle) that becomes readable once it is signalled, and the last-error
// code of the calling thread is errno.

#include <cstdint>

namespace scanlume::wince::rapi {

using Dword = std::uint32_t;
using Bool = std::int32_t;
using Hresult = std::int32_t;
using Handle = void*;

// The record CeRapiInitEx fills: the event it signals once the device answered, and then the
// outcome of the connection.
struct RapiInit {
  Dword size;
  Handle event;
  Hresult result;
};
inline constexpr Dword kRapiInitSize = 24;
static_assert(sizeof(RapiInit) == kRapiInitSize);

// Filled by CeCreateProcess; both handles are the caller's to close.
struct ProcessInformation {
  Handle process;
  Handle thread;
  Dword processId;
  Dword threadId;
};

inline constexpr Dword kInvalidFileAttributes = 0xFFFFFFFF;
inline constexpr Dword kFileAttributeDirectory = 0x10;
inline constexpr Dword kFileAttributeNormal = 0x80;
inline constexpr Dword kGenericRead = 0x80000000;
inline constexpr Dword kGenericWrite = 0x40000000;
inline constexpr Dword kFileShareRead = 1;
inline constexpr Dword kCreateAlways = 2;
inline constexpr Dword kOpenExisting = 3;

inline constexpr Dword kWaitObject0 = 0;
inline constexpr Dword kWaitTimeout = 258;
inline constexpr Dword kWaitFailed = 0xFFFFFFFF;

// Last-error codes the helper tells apart, and the ones the stand-in reports.
inline constexpr Dword kErrorSuccess = 0;
inline constexpr Dword kErrorFileNotFound = 2;
inline constexpr Dword kErrorPathNotFound = 3;
inline constexpr Dword kErrorAccessDenied = 5;
inline constexpr Dword kErrorInvalidHandle = 6;
inline constexpr Dword kErrorNotReady = 21;
inline constexpr Dword kErrorSharingViolation = 32;
inline constexpr Dword kErrorInvalidParameter = 87;
inline constexpr Dword kErrorInvalidName = 123;
inline constexpr Dword kErrorAlreadyExists = 183;

inline Handle invalidHandle() {
  return reinterpret_cast<Handle>(static_cast<std::intptr_t>(-1));
}

using CeRapiInitExProc = Hresult (*)(RapiInit* init);
using CeRapiInitProc = Hresult (*)();
using CeRapiUninitProc = Hresult (*)();
using CeGetFileAttributesProc = Dword (*)(const char16_t* path);
using CeCreateDirectoryProc = Bool (*)(const char16_t* path, void* securityAttributes);
using CeCreateFileProc = Handle (*)(const char16_t* path, Dword access, Dword shareMode,
                                    void* securityAttributes, Dword disposition,
                                    Dword flagsAndAttributes, Handle templateFile);
using CeReadFileProc = Bool (*)(Handle file, void* buffer, Dword toRead, Dword* read,
                                void* overlapped);
using CeWriteFileProc = Bool (*)(Handle file, const void* buffer, Dword toWrite, Dword* written,
                                 void* overlapped);
using CeCloseHandleProc = Bool (*)(Handle handle);
using CeDeleteFileProc = Bool (*)(const char16_t* path);
using CeMoveFileProc = Bool (*)(const char16_t* from, const char16_t* to);
using CeCreateProcessProc = Bool (*)(const char16_t* program, const char16_t* commandLine,
                                     void* processAttributes, void* threadAttributes,
                                     Bool inheritHandles, Dword creationFlags, void* environment,
                                     const char16_t* currentFolder, void* startupInfo,
                                     ProcessInformation* information);

}  // namespace scanlume::wince::rapi
