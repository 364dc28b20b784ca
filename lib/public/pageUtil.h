/*
 * Content classes of 4096-byte memory pages: a page of a simple pattern is described by its
 * class and one canonical value.
 */
#pragma once

#include "vlkBase.h"

VLK_EXTERN_C_BEGIN

#define PAGE_UTIL_PAGE_SIZE 4096

typedef enum PageUtilClass {
   PAGE_CLASS_ZERO = 0,         /* all bytes zero */
   PAGE_CLASS_WORD16 = 1,       /* only the 32-bit word at byte 16 is non-zero */
   PAGE_CLASS_QWORD32 = 2,      /* only the 64-bit word at byte 32 is non-zero */
   PAGE_CLASS_LAST_QWORD = 3,   /* only the last 64-bit word is non-zero */
   PAGE_CLASS_REPEAT32 = 4,     /* every 32-bit word holds one value */
   PAGE_CLASS_REPEAT64 = 5,     /* every 64-bit word holds one value with differing halves */
   PAGE_CLASS_EVEN_QWORDS = 6,  /* even 64-bit words hold one non-zero value, odd ones zero */
   PAGE_CLASS_OTHER = 7,
} PageUtilClass;

/* True when all 4096 bytes are zero. */
VLK_EXPORT bool PageUtil_IsZeroPage(const void *page);
/* The class of the page. */
VLK_EXPORT PageUtilClass PageUtil_GetPageClass(const void *page);
/* The value that with the class describes the page; 0 for classes 0 and 7; above 7 is fatal. */
VLK_EXPORT uint64_t PageUtil_GetCanonicalData(const void *page, PageUtilClass pageClass);
/* True when all 4096 bytes are equal. */
VLK_EXPORT bool PageUtil_ArePagesEqual(const void *a, const void *b);

VLK_EXTERN_C_END
