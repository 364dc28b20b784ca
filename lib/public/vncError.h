/*
 * Status codes of the display protocol, shared by the server and the client side: 186 is success,
 * 188 to 231 are errors. Display-protocol functions return these numbers, not 0 and -1.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

/* X(name, code, text): every status code with its text. */
#define VNC_ERROR_TABLE(X)                                                                         \
   X(VNC_SUCCESS, 186, "Success")                                                                  \
   X(VNC_ERR_INVALID_PIXEL_FORMAT, 188, "The specified VNC pixel format is invalid")               \
   X(VNC_ERR_INVALID_DISPLAY_MODE, 189, "The specified display mode is invalid")                   \
   X(VNC_ERR_DEPRECATED_MESSAGE, 190, "The server received a deprecated message from the client")  \
   X(VNC_ERR_UNSUPPORTED_MESSAGE, 191,                                                             \
     "The server received an unsupported message from the client")                                 \
   X(VNC_ERR_TOO_MANY_ENCODINGS, 192, "Received too many VNC encodings")                           \
   X(VNC_ERR_TOO_MUCH_CUT_TEXT, 193, "Received too much VNC cut text")                             \
   X(VNC_ERR_UNSUPPORTED_MODE_CHANGE, 194, "Unsupported mode change")                              \
   X(VNC_ERR_OUT_OF_MEMORY, 195, "Out of memory")                                                  \
   X(VNC_ERR_INVALID_COLORMAP, 196, "Invalid VNC colormap")                                        \
   X(VNC_ERR_INVALID_RECT, 197, "Rectangle has invalid bounds")                                    \
   X(VNC_ERR_BUFFER_TOO_SMALL, 198, "The supplied buffer is not large enough for this operation")  \
   X(VNC_ERR_NOT_CONFIGURED, 200, "The vnc object is not properly configured")                     \
   X(VNC_ERR_RECONNECT_FAILED, 203,                                                                \
     "The server connection failed and the client was not able to automatically reconnect")        \
   X(VNC_ERR_BAD_MESSAGE_SIZE, 207, "VNC Message had bad size")                                    \
   X(VNC_ERR_UNSUPPORTED_SERVER_MESSAGE, 208, "Unsupported server message type encountered")       \
   X(VNC_ERR_INVALID_OPERATION, 209, "Invalid operation requested")                                \
   X(VNC_ERR_RETRY, 211, "Recoverable error, will retry")                                          \
   X(VNC_ERR_INTERNAL, 212, "Internal error")                                                      \
   X(VNC_ERR_AUTH_FAILED, 213, "Authentication failed")                                            \
   X(VNC_ERR_CURSOR_TOO_LARGE, 214, "The cursor image is too large")                               \
   X(VNC_ERR_REQUEST_TOO_LARGE, 215, "The network request was too large")                          \
   X(VNC_ERR_UNSUPPORTED_CURSOR, 216, "Unsupported cursor format")                                 \
   X(VNC_ERR_NO_PIXEL_DATA, 217, "Unable to obtain pixel data")                                    \
   X(VNC_ERR_JPEG_DECODE, 218, "Unable to decode JPEG data")                                       \
   X(VNC_ERR_CACHE_FULL, 219, "Unable to allocate room in cache for update")                       \
   X(VNC_ERR_CURSOR_ENCODE, 220, "Cursor failed to encode with available formats")                 \
   X(VNC_ERR_TOUCH_DISABLED, 221, "Touch is not enabled")                                          \
   X(VNC_ERR_INVALID_TOUCH, 222, "Invalid touch data")                                             \
   X(VNC_ERR_PASSWORD_TOO_LONG, 223, "Supplied password is too long")                              \
   X(VNC_ERR_PASSWORD_REQUIRED, 224, "The server requires a password, but none was provided")      \
   X(VNC_ERR_INVALID_KEYBOARD_LOCALE, 225, "Invalid keyboard locale data")                         \
   X(VNC_ERR_ASYNC_ENCODE_PENDING, 226, "Asynchronous encode still in progress, will retry")       \
   X(VNC_ERR_HW_ENCODE_FAILED, 227, "Hardware encode failed, will try software")                   \
   X(VNC_ERR_RETRY_OPERATION, 229, "Operation failed, can retry")                                  \
   X(VNC_ERR_PEN_DISABLED, 230, "Pen injection is not enabled")                                    \
   X(VNC_ERR_INVALID_PEN, 231, "Invalid pen event data")

#define VNC_ERROR_ENUM_ENTRY(name, code, text) name = code,
typedef enum VNCError { VNC_ERROR_TABLE(VNC_ERROR_ENUM_ENTRY) } VNCError;
#undef VNC_ERROR_ENUM_ENTRY

/* The text of a status code; "Unknown error" for any other value. */
VLK_EXPORT const char *VNCErrorToString(int32_t code);

VLK_EXTERN_C_END
