// The encoding table and the lookup between encoding names and identifiers.

#include "codeset.h"
#include "hashTable.h"
#include "log.h"
#include "unicodeTypes.h"
#include "vlkAssert.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr size_t kMaxNames = 20;

struct EncodingRow {
   int32_t mibEnum;
   int32_t windowsCodePage;
   StringEncoding encoding;
   bool supported;
   // The preferred name first, ended by null.
   const char *names[kMaxNames + 1];
};

// Supported rows first, in their fixed order; then the rows that keep an identifier but answer
// STRING_ENCODING_UNKNOWN when a lookup lands on them.
// clang-format off
const EncodingRow kEncodings[] = {
   {3, 20127, 7, true, {"ASCII", "ANSI_X3.4-1968", "iso-ir-6", "ANSI_X3.4-1986", "ISO_646.irv:1991", "ISO646-US", "US-ASCII", "us", "IBM367", "cp367", "csASCII", "646", "ascii7"}},
   {4, 28591, 8, true, {"ISO-8859-1", "ISO_8859-1:1987", "iso-ir-100", "ISO_8859-1", "latin1", "l1", "IBM819", "CP819", "csISOLatin1", "8859_1", "819"}},
   {5, 28592, 9, true, {"ISO-8859-2", "ISO_8859-2:1987", "iso-ir-101", "ISO_8859-2", "latin2", "l2", "csISOLatin2", "ibm-912_P100-1995", "ibm-912", "8859_2", "cp912", "912"}},
   {6, 28593, 10, true, {"ISO-8859-3", "ISO_8859-3:1988", "iso-ir-109", "ISO_8859-3", "latin3", "l3", "csISOLatin3", "ibm-913_P100-2000", "ibm-913", "8859_3", "cp913", "913"}},
   {7, 28594, 11, true, {"ISO-8859-4", "ISO_8859-4:1988", "iso-ir-110", "ISO_8859-4", "latin4", "l4", "csISOLatin4", "ibm-914_P100-1995", "ibm-914", "8859_4", "cp914", "914"}},
   {8, 28595, 12, true, {"ISO-8859-5", "ISO_8859-5:1988", "iso-ir-144", "ISO_8859-5", "cyrillic", "csISOLatinCyrillic", "ibm-915_P100-1995", "ibm-915", "8859_5", "cp915", "915"}},
   {9, 28596, 13, true, {"ISO-8859-6", "ISO_8859-6:1987", "iso-ir-127", "ISO_8859-6", "ECMA-114", "ASMO-708", "arabic", "csISOLatinArabic", "ibm-1089_P100-1995", "ibm-1089", "8859_6", "cp1089", "1089"}},
   {9, 708, 13, true, {"ASMO-708"}},
   {10, 28597, 14, true, {"ISO-8859-7", "ISO_8859-7:1987", "iso-ir-126", "ISO_8859-7", "ELOT_928", "ECMA-118", "greek", "greek8", "csISOLatinGreek", "ibm-9005_X110-2007", "ibm-9005", "sun_eu_greek"}},
   {11, 28598, 15, true, {"ISO-8859-8", "ISO_8859-8:1988", "iso-ir-138", "ISO_8859-8", "hebrew", "csISOLatinHebrew", "ibm-5012_P100-1999", "ibm-5012", "8859_8", "hebrew8"}},
   {12, 28599, 16, true, {"ISO-8859-9", "ISO_8859-9:1989", "iso-ir-148", "ISO_8859-9", "latin5", "l5", "csISOLatin5", "ibm-920_P100-1995", "ibm-920", "8859_9", "cp920", "920", "ECMA-128", "turkish", "turkish8"}},
   {13, -1, 17, true, {"ISO-8859-10", "iso-ir-157", "l6", "ISO_8859-10:1992", "csISOLatin6", "latin6", "iso-8859_10-1998"}},
   {17, 932, 27, true, {"Shift_JIS", "MS_Kanji", "csShiftJIS", "ibm-943_P15A-2003", "ibm-943", "x-sjis", "x-ms-cp932", "cp932", "cp943c", "IBM-943C", "ms932", "pck", "sjis", "ibm-943_VSUB_VPUA"}},
   {-1, -1, 316, true, {"ibm-943_P130-1999", "cp943", "943", "ibm-943_VASCII_VSUB_VPUA"}},
   {30, -1, 56, true, {"ISO_646.irv:1983", "iso-ir-2", "irv", "csISO2IntlRefVersion"}},
   {36, 51949, 62, true, {"KS_C_5601-1987", "ibm-970_P110_P110-2006_U2", "ibm-970", "EUC-KR", "csEUCKR", "ibm-eucKR", "KSC_5601", "5601", "cp970", "970", "ibm-970_VPUA"}},
   {36, 949, 318, true, {"windows-949-2000", "KS_C_5601-1989", "KS_C_5601-1987", "KSC_5601", "csKSC56011987", "korean", "iso-ir-149", "ms949"}},
   {36, -1, 319, true, {"ibm-1363_P11B-1998", "ibm-1363", "cp1363", "5601", "ksc", "ibm-1363_VSUB_VPUA"}},
   {39, 50220, 29, true, {"ISO-2022-JP", "csISO2022JP"}},
   {81, -1, 103, true, {"ISO-8859-6-E", "ISO_8859-6-E", "csISO88596E"}},
   {82, -1, 104, true, {"ISO-8859-6-I", "ISO_8859-6-I", "csISO88596I"}},
   {84, -1, 106, true, {"ISO-8859-8-E", "ISO_8859-8-E", "csISO88598E"}},
   {85, -1, 107, true, {"ISO-8859-8-I", "ISO_8859-8-I", "csISO88598I"}},
   {106, 65001, 0, true, {"UTF-8", "ibm-1208", "ibm-1209", "ibm-5304", "ibm-5305", "ibm-13496", "ibm-13497", "ibm-17592", "ibm-17593", "cp1208"}},
   {109, 28603, 18, true, {"ISO-8859-13", "ibm-921_P100-1995", "ibm-921", "8859_13", "cp921", "921"}},
   {110, -1, 19, true, {"ISO-8859-14", "iso-ir-199", "ISO_8859-14:1998", "ISO_8859-14", "latin8", "iso-celtic", "l8"}},
   {111, 28605, 20, true, {"ISO-8859-15", "ISO_8859-15", "Latin-9", "ibm-923_P100-1998", "ibm-923", "l9", "8859_15", "latin0", "csisolatin0", "csisolatin9", "cp923", "923", "iso8859_15_fdis"}},
   {111, 874, 323, true, {"ibm-874", "ibm-874_P100-1995", "cp874", "ibm-9066", "TIS-620", "tis620.2533", "eucTH"}},
   {113, 936, 24, true, {"GBK", "CP936", "MS936", "windows-936", "windows-936-2000"}},
   {-1, -1, 320, true, {"ibm-1386", "ibm-1386_P100-2001", "cp1386", "ibm-1386_VSUB_VPUA"}},
   {1000, -1, 133, true, {"ISO-10646-UCS-2", "csUnicode", "ibm-1204", "ibm-1205", "unicode", "ucs-2"}},
   {1001, -1, 134, true, {"ISO-10646-UCS-4", "csUCS4", "ibm-1236", "ibm-1237", "ucs-4"}},
   {1011, -1, 144, true, {"SCSU", "ibm-1212", "ibm-1213"}},
   {1012, 65000, 145, true, {"UTF-7"}},
   {1013, 1201, 2, true, {"UTF-16BE", "x-utf-16be", "ibm-1200", "ibm-1201", "ibm-13488", "ibm-13489", "ibm-17584", "ibm-17585", "ibm-21680", "ibm-21681", "ibm-25776", "ibm-25777", "ibm-29872", "ibm-29873", "ibm-61955", "ibm-61956", "cp1200", "cp1201", "UTF16_BigEndian", "UnicodeBigUnmarked"}},
   {1014, 1200, 1, true, {"UTF-16LE", "x-utf-16le", "ibm-1202", "ibm-1203", "ibm-13490", "ibm-13491", "ibm-17586", "ibm-17587", "ibm-21682", "ibm-21683", "ibm-25778", "ibm-25779", "ibm-29874", "ibm-29875", "UTF16_LittleEndian", "UnicodeLittleUnmarked"}},
   {1015, -1, 3, true, {"UTF-16"}},
   {1016, -1, 146, true, {"CESU-8", "csCESU-8", "ibm-9400"}},
   {1017, -1, 6, true, {"UTF-32"}},
   {1018, 12001, 5, true, {"UTF-32BE", "UTF32_BigEndian", "ibm-1232", "ibm-1233", "ibm-9424"}},
   {1019, 12000, 4, true, {"UTF-32LE", "UTF32_LittleEndian", "ibm-1234", "ibm-1235"}},
   {1020, -1, 147, true, {"BOCU-1", "csBOCU-1", "ibm-1214", "ibm-1215"}},
   {2009, 850, 157, true, {"IBM850", "cp850", "850", "csPC850Multilingual", "ibm-850_P100-1995"}},
   {2013, 862, 159, true, {"IBM862", "cp862", "862", "csPC862LatinHebrew", "ibm-862_P100-1995", "DOS-862"}},
   {2024, -1, 170, true, {"Windows-31J", "csWindows31J"}},
   {2026, 950, 22, true, {"Big5", "csBig5", "windows-950", "windows-950-2000", "x-big5"}},
   {-1, 950, 321, true, {"ibm-1373_P100-2002", "ibm-1373"}},
   {2011, 437, 188, true, {"IBM437", "cp437", "437", "csPC8CodePage437", "ibm-437_P100-1995"}},
   {2010, 852, 191, true, {"IBM852", "cp852", "852", "csPCp852", "ibm-852_P100-1995"}},
   {2047, 857, 193, true, {"IBM857", "cp857", "857", "csIBM857", "ibm-857_P100-1995"}},
   {2085, 52936, 231, true, {"HZ-GB-2312", "HZ"}},
   {2086, 866, 232, true, {"IBM866", "cp866", "866", "csIBM866", "ibm-866_P100-1995"}},
   {2087, 775, 233, true, {"IBM775", "cp775", "csPC775Baltic", "ibm-775_P100-1996", "775"}},
   {2089, 858, 235, true, {"IBM00858", "CCSID00858", "CP00858", "PC-Multilingual-850+euro", "ibm-858", "cp858", "ibm-858_P100-1997"}},
   {2250, 1250, 33, true, {"windows-1250", "ibm-5346_P100-1998", "ibm-5346", "cp1250", "ibm-1250_P100-1995", "ibm-1250"}},
   {2251, 1251, 34, true, {"windows-1251", "ibm-5347_P100-1998", "ibm-5347", "cp1251", "ANSI1251", "ibm-1251_P100-1995", "ibm-1251"}},
   {2252, 1252, 35, true, {"windows-1252", "ibm-5348_P100-1997", "ibm-5348", "cp1252", "ibm-1252_P100-2000", "ibm-1252"}},
   {2253, 1253, 36, true, {"windows-1253", "ibm-5349_P100-1998", "ibm-5349", "cp1253", "ibm-1253", "ibm-1253_P100-1995"}},
   {2254, 1254, 37, true, {"windows-1254", "ibm-5350_P100-1998", "ibm-5350", "cp1254", "ibm-1254", "ibm-1254_P100-1995"}},
   {2255, 1255, 38, true, {"windows-1255", "ibm-9447_P100-2002", "ibm-9447", "cp1255", "ibm-5351", "ibm-5351_P100-1998"}},
   {2256, 1256, 39, true, {"windows-1256", "ibm-9448_X100-2005", "ibm-9448", "cp1256", "ibm-5352", "ibm-5352_P100-1998"}},
   {2257, 1257, 40, true, {"windows-1257", "ibm-9449_P100-2002", "ibm-9449", "cp1257", "ibm-5353", "ibm-5353_P100-1998"}},
   {2258, 1258, 41, true, {"windows-1258", "ibm-5354_P100-1998", "ibm-5354", "cp1258", "ibm-1258", "ibm-1258_P100-1997"}},
   {2259, -1, 253, true, {"TIS-620", "windows-874-2000", "MS874"}},
   {-1, 720, 256, true, {"Windows-720", "DOS-720", "DOS_720", "ibm-720", "ibm-720_P100-1997"}},
   {-1, 737, 257, true, {"Windows-737", "IBM737", "cp737", "737", "ibm-737_P100-1997"}},
   {-1, 50221, 293, true, {"csISO2022JP"}},
   {-1, 57002, 305, true, {"Windows-57002", "x-iscii-de", "iscii-dev", "ibm-4902"}},
   {-1, 57003, 306, true, {"Windows-57003", "x-iscii-be", "iscii-bng"}},
   {-1, 57004, 307, true, {"Windows-57004", "x-iscii-ta", "iscii-tml"}},
   {-1, 57005, 308, true, {"Windows-57005", "x-iscii-te", "iscii-tlg"}},
   {-1, 57006, 309, true, {"Windows-57006", "x-iscii-as"}},
   {-1, 57007, 310, true, {"Windows-57007", "x-iscii-or", "iscii-ori"}},
   {-1, 57008, 311, true, {"Windows-57008", "x-iscii-ka", "iscii-knd"}},
   {-1, 57009, 312, true, {"Windows-57009", "x-iscii-ma", "iscii-mlm"}},
   {-1, 57010, 313, true, {"Windows-57010", "x-iscii-gu", "x-iscii-guj"}},
   {-1, 57011, 314, true, {"Windows-57011", "x-iscii-pa", "iscii-gur"}},
   {-1, -1, 21, false, {"GB18030", "gb18030", "ibm-1392", "windows-54936"}},
   {-1, -1, 23, false, {"Big5-HKSCS", "big5hk", "HKSCS-BIG5"}},
   {-1, -1, 25, false, {"GB2312", "csGB2312", "gb2312-1980"}},
   {-1, -1, 26, false, {"ISO-2022-CN", "csISO2022CN"}},
   {-1, -1, 28, false, {"EUC-JP", "Extended_UNIX_Code_Packed_Format_for_Japanese", "csEUCPkdFmtJapanese", "ujis", "X-EUC-JP"}},
   {-1, -1, 30, false, {"ISO-2022-JP-1"}},
   {-1, -1, 31, false, {"ISO-2022-JP-2", "csISO2022JP2"}},
   {-1, -1, 32, false, {"ISO-2022-KR", "csISO2022KR"}},
   {-1, -1, 42, false, {"ISO_6937-2-add"}},
   {-1, -1, 43, false, {"JIS_X0201"}},
   {-1, -1, 44, false, {"JIS_Encoding"}},
   {-1, -1, 45, false, {"Extended_UNIX_Code_Fixed_Width_for_Japanese"}},
   {-1, -1, 46, false, {"BS_4730"}},
   {-1, -1, 47, false, {"SEN_850200_C"}},
   {-1, -1, 48, false, {"IT"}},
   {-1, -1, 49, false, {"ES"}},
   {-1, -1, 50, false, {"DIN_66003"}},
   {-1, -1, 51, false, {"NS_4551-1"}},
   {-1, -1, 52, false, {"NF_Z_62-010"}},
   {-1, -1, 53, false, {"ISO-10646-UTF-1"}},
   {-1, -1, 54, false, {"ISO_646.basic:1983"}},
   {-1, -1, 55, false, {"INVARIANT"}},
   {-1, -1, 57, false, {"NATS-SEFI"}},
   {-1, -1, 58, false, {"NATS-SEFI-ADD"}},
   {-1, -1, 59, false, {"NATS-DANO"}},
   {-1, -1, 60, false, {"NATS-DANO-ADD"}},
   {-1, -1, 61, false, {"SEN_850200_B"}},
   {-1, -1, 63, false, {"JIS_C6220-1969-jp"}},
   {-1, -1, 64, false, {"JIS_C6220-1969-ro"}},
   {-1, -1, 65, false, {"PT"}},
   {-1, -1, 66, false, {"greek7-old"}},
   {-1, -1, 67, false, {"latin-greek"}},
   {-1, -1, 68, false, {"NF_Z_62-010_(1973)"}},
   {-1, -1, 69, false, {"Latin-greek-1"}},
   {-1, -1, 70, false, {"ISO_5427"}},
   {-1, -1, 71, false, {"JIS_C6226-1978"}},
   {-1, -1, 72, false, {"BS_viewdata"}},
   {-1, -1, 73, false, {"INIS"}},
   {-1, -1, 74, false, {"INIS-8"}},
   {-1, -1, 75, false, {"INIS-cyrillic"}},
   {-1, -1, 76, false, {"ISO_5427:1981"}},
   {-1, -1, 77, false, {"ISO_5428:1980"}},
   {-1, -1, 78, false, {"GB_1988-80"}},
   {-1, -1, 79, false, {"GB_2312-80"}},
   {-1, -1, 80, false, {"NS_4551-2"}},
   {-1, -1, 81, false, {"videotex-suppl"}},
   {-1, -1, 82, false, {"PT2"}},
   {-1, -1, 83, false, {"ES2"}},
   {-1, -1, 84, false, {"MSZ_7795.3"}},
   {-1, -1, 85, false, {"JIS_C6226-1983"}},
   {-1, -1, 86, false, {"greek7"}},
   {-1, -1, 87, false, {"ASMO_449"}},
   {-1, -1, 88, false, {"iso-ir-90"}},
   {-1, -1, 89, false, {"JIS_C6229-1984-a"}},
   {-1, -1, 90, false, {"JIS_C6229-1984-b"}},
   {-1, -1, 91, false, {"JIS_C6229-1984-b-add"}},
   {-1, -1, 92, false, {"JIS_C6229-1984-hand"}},
   {-1, -1, 93, false, {"JIS_C6229-1984-hand-add"}},
   {-1, -1, 94, false, {"JIS_C6229-1984-kana"}},
   {-1, -1, 95, false, {"ISO_2033-1983"}},
   {-1, -1, 96, false, {"ANSI_X3.110-1983"}},
   {-1, -1, 97, false, {"T.61-7bit"}},
   {-1, -1, 98, false, {"T.61-8bit"}},
   {-1, -1, 99, false, {"ECMA-cyrillic"}},
   {-1, -1, 100, false, {"CSA_Z243.4-1985-1"}},
   {-1, -1, 101, false, {"CSA_Z243.4-1985-2"}},
   {-1, -1, 102, false, {"CSA_Z243.4-1985-gr"}},
   {-1, -1, 105, false, {"T.101-G2"}},
   {-1, -1, 108, false, {"CSN_369103"}},
   {-1, -1, 109, false, {"JUS_I.B1.002"}},
   {-1, -1, 110, false, {"IEC_P27-1"}},
   {-1, -1, 111, false, {"JUS_I.B1.003-serb"}},
   {-1, -1, 112, false, {"JUS_I.B1.003-mac"}},
   {-1, -1, 113, false, {"greek-ccitt"}},
   {-1, -1, 114, false, {"NC_NC00-10:81"}},
   {-1, -1, 115, false, {"ISO_6937-2-25"}},
   {-1, -1, 116, false, {"GOST_19768-74"}},
   {-1, -1, 117, false, {"ISO_8859-supp"}},
   {-1, -1, 118, false, {"ISO_10367-box"}},
   {-1, -1, 119, false, {"latin-lap"}},
   {-1, -1, 120, false, {"JIS_X0212-1990"}},
   {-1, -1, 121, false, {"DS_2089"}},
   {-1, -1, 122, false, {"us-dk"}},
   {-1, -1, 123, false, {"dk-us"}},
   {-1, -1, 124, false, {"KSC5636"}},
   {-1, -1, 125, false, {"UNICODE-1-1-UTF-7"}},
   {-1, -1, 126, false, {"ISO-2022-CN-EXT"}},
   {-1, -1, 127, false, {"ISO-8859-16", "iso-ir-226", "ISO_8859-16:2001", "latin10", "l10"}},
   {-1, -1, 128, false, {"OSD_EBCDIC_DF04_15"}},
   {-1, -1, 129, false, {"OSD_EBCDIC_DF03_IRV"}},
   {-1, -1, 130, false, {"OSD_EBCDIC_DF04_1"}},
   {-1, -1, 131, false, {"ISO-11548-1"}},
   {-1, -1, 132, false, {"KZ-1048"}},
   {-1, -1, 135, false, {"ISO-10646-UCS-Basic"}},
   {-1, -1, 136, false, {"ISO-10646-Unicode-Latin1"}},
   {-1, -1, 137, false, {"ISO-10646-J-1"}},
   {-1, -1, 138, false, {"ISO-Unicode-IBM-1261"}},
   {-1, -1, 139, false, {"ISO-Unicode-IBM-1268"}},
   {-1, -1, 140, false, {"ISO-Unicode-IBM-1276"}},
   {-1, -1, 141, false, {"ISO-Unicode-IBM-1264"}},
   {-1, -1, 142, false, {"ISO-Unicode-IBM-1265"}},
   {-1, -1, 143, false, {"UNICODE-1-1"}},
   {-1, -1, 148, false, {"ISO-8859-1-Windows-3.0-Latin-1"}},
   {-1, -1, 149, false, {"ISO-8859-1-Windows-3.1-Latin-1"}},
   {-1, -1, 150, false, {"ISO-8859-2-Windows-Latin-2"}},
   {-1, -1, 151, false, {"ISO-8859-9-Windows-Latin-5"}},
   {-1, -1, 152, false, {"hp-roman8", "roman8", "r8", "csHPRoman8"}},
   {-1, -1, 153, false, {"Adobe-Standard-Encoding"}},
   {-1, -1, 154, false, {"Ventura-US"}},
   {-1, -1, 155, false, {"Ventura-International"}},
   {-1, -1, 156, false, {"DEC-MCS"}},
   {-1, -1, 158, false, {"PC8-Danish-Norwegian"}},
   {-1, -1, 160, false, {"PC8-Turkish"}},
   {-1, -1, 161, false, {"IBM-Symbols"}},
   {-1, -1, 162, false, {"IBM-Thai"}},
   {-1, -1, 163, false, {"HP-Legal"}},
   {-1, -1, 164, false, {"HP-Pi-font"}},
   {-1, -1, 165, false, {"HP-Math8"}},
   {-1, -1, 166, false, {"Adobe-Symbol-Encoding"}},
   {-1, -1, 167, false, {"HP-DeskTop"}},
   {-1, -1, 168, false, {"Ventura-Math"}},
   {-1, -1, 169, false, {"Microsoft-Publishing"}},
   {-1, -1, 171, false, {"macintosh", "mac", "csMacintosh"}},
   {-1, -1, 172, false, {"IBM037"}},
   {-1, -1, 173, false, {"IBM038"}},
   {-1, -1, 174, false, {"IBM273"}},
   {-1, -1, 175, false, {"IBM274"}},
   {-1, -1, 176, false, {"IBM275"}},
   {-1, -1, 177, false, {"IBM277"}},
   {-1, -1, 178, false, {"IBM278"}},
   {-1, -1, 179, false, {"IBM280"}},
   {-1, -1, 180, false, {"IBM281"}},
   {-1, -1, 181, false, {"IBM284"}},
   {-1, -1, 182, false, {"IBM285"}},
   {-1, -1, 183, false, {"IBM290"}},
   {-1, -1, 184, false, {"IBM297"}},
   {-1, -1, 185, false, {"IBM420"}},
   {-1, -1, 186, false, {"IBM423"}},
   {-1, -1, 187, false, {"IBM424"}},
   {-1, -1, 189, false, {"IBM500"}},
   {-1, -1, 190, false, {"IBM851"}},
   {-1, -1, 192, false, {"IBM855"}},
   {-1, -1, 194, false, {"IBM860"}},
   {-1, -1, 195, false, {"IBM861"}},
   {-1, -1, 196, false, {"IBM863"}},
   {-1, -1, 197, false, {"IBM864"}},
   {-1, -1, 198, false, {"IBM865"}},
   {-1, -1, 199, false, {"IBM868"}},
   {-1, -1, 200, false, {"IBM869"}},
   {-1, -1, 201, false, {"IBM870"}},
   {-1, -1, 202, false, {"IBM871"}},
   {-1, -1, 203, false, {"IBM880"}},
   {-1, -1, 204, false, {"IBM891"}},
   {-1, -1, 205, false, {"IBM903"}},
   {-1, -1, 206, false, {"IBM904"}},
   {-1, -1, 207, false, {"IBM905"}},
   {-1, -1, 208, false, {"IBM918"}},
   {-1, -1, 209, false, {"IBM1026"}},
   {-1, -1, 210, false, {"EBCDIC-AT-DE"}},
   {-1, -1, 211, false, {"EBCDIC-AT-DE-A"}},
   {-1, -1, 212, false, {"EBCDIC-CA-FR"}},
   {-1, -1, 213, false, {"EBCDIC-DK-NO"}},
   {-1, -1, 214, false, {"EBCDIC-DK-NO-A"}},
   {-1, -1, 215, false, {"EBCDIC-FI-SE"}},
   {-1, -1, 216, false, {"EBCDIC-FI-SE-A"}},
   {-1, -1, 217, false, {"EBCDIC-FR"}},
   {-1, -1, 218, false, {"EBCDIC-IT"}},
   {-1, -1, 219, false, {"EBCDIC-PT"}},
   {-1, -1, 220, false, {"EBCDIC-ES"}},
   {-1, -1, 221, false, {"EBCDIC-ES-A"}},
   {-1, -1, 222, false, {"EBCDIC-ES-S"}},
   {-1, -1, 223, false, {"EBCDIC-UK"}},
   {-1, -1, 224, false, {"EBCDIC-US"}},
   {-1, -1, 225, false, {"UNKNOWN-8BIT"}},
   {-1, -1, 226, false, {"MNEMONIC"}},
   {-1, -1, 227, false, {"MNEM"}},
   {-1, -1, 228, false, {"VISCII", "csVISCII"}},
   {-1, -1, 229, false, {"VIQR"}},
   {-1, -1, 230, false, {"KOI8-R", "csKOI8R", "koi8"}},
   {-1, -1, 234, false, {"KOI8-U", "csKOI8U"}},
   {-1, -1, 236, false, {"IBM00924"}},
   {-1, -1, 237, false, {"IBM01140"}},
   {-1, -1, 238, false, {"IBM01141"}},
   {-1, -1, 239, false, {"IBM01142"}},
   {-1, -1, 240, false, {"IBM01143"}},
   {-1, -1, 241, false, {"IBM01144"}},
   {-1, -1, 242, false, {"IBM01145"}},
   {-1, -1, 243, false, {"IBM01146"}},
   {-1, -1, 244, false, {"IBM01147"}},
   {-1, -1, 245, false, {"IBM01148"}},
   {-1, -1, 246, false, {"IBM01149"}},
   {-1, -1, 247, false, {"IBM1047"}},
   {-1, -1, 248, false, {"PTCP154"}},
   {-1, -1, 249, false, {"Amiga-1251"}},
   {-1, -1, 250, false, {"KOI7-switched"}},
   {-1, -1, 251, false, {"BRF"}},
   {-1, -1, 252, false, {"TSCII"}},
   {-1, 709, 254, false, {"Windows-709"}},
   {-1, 710, 255, false, {"Windows-710"}},
   {-1, -1, 258, false, {"cp875"}},
   {-1, 1361, 259, false, {"Windows-1361"}},
   {-1, 10000, 260, false, {"Windows-10000"}},
   {-1, 10001, 261, false, {"Windows-10001"}},
   {-1, 10002, 262, false, {"Windows-10002"}},
   {-1, 10003, 263, false, {"Windows-10003"}},
   {-1, 10004, 264, false, {"Windows-10004"}},
   {-1, 10005, 265, false, {"Windows-10005"}},
   {-1, 10006, 266, false, {"Windows-10006"}},
   {-1, 10007, 267, false, {"Windows-10007"}},
   {-1, 10008, 268, false, {"Windows-10008"}},
   {-1, 10010, 269, false, {"Windows-10010"}},
   {-1, 10017, 270, false, {"Windows-10017"}},
   {-1, 10021, 271, false, {"Windows-10021"}},
   {-1, 10029, 272, false, {"Windows-10029"}},
   {-1, 10079, 273, false, {"Windows-10079"}},
   {-1, 10081, 274, false, {"Windows-10081"}},
   {-1, 10082, 275, false, {"Windows-10082"}},
   {-1, 20000, 276, false, {"Windows-20000"}},
   {-1, 20001, 277, false, {"Windows-20001"}},
   {-1, 20002, 278, false, {"Windows-20002"}},
   {-1, 20003, 279, false, {"Windows-20003"}},
   {-1, 20004, 280, false, {"Windows-20004"}},
   {-1, 20005, 281, false, {"Windows-20005"}},
   {-1, 20105, 282, false, {"Windows-20105"}},
   {-1, 20106, 283, false, {"Windows-20106"}},
   {-1, 20107, 284, false, {"Windows-20107"}},
   {-1, 20108, 285, false, {"Windows-20108"}},
   {-1, 20269, 286, false, {"Windows-20269"}},
   {-1, 20833, 287, false, {"Windows-20833"}},
   {-1, 20949, 288, false, {"Windows-20949"}},
   {-1, -1, 289, false, {"cp1025"}},
   {-1, 21027, 290, false, {"Windows-21027"}},
   {-1, 29001, 291, false, {"Windows-29001"}},
   {-1, -1, 292, false, {"iso-8859-8-i"}},
   {-1, -1, 294, false, {"ISO-2022-JP"}},
   {-1, 50229, 295, false, {"Windows-50229"}},
   {-1, 50930, 296, false, {"Windows-50930"}},
   {-1, 50931, 297, false, {"Windows-50931"}},
   {-1, 50933, 298, false, {"Windows-50933"}},
   {-1, 50935, 299, false, {"Windows-50935"}},
   {-1, 50936, 300, false, {"Windows-50936"}},
   {-1, 50937, 301, false, {"Windows-50937"}},
   {-1, 50939, 302, false, {"Windows-50939"}},
   {-1, -1, 303, false, {"EUC-CN"}},
   {-1, 51950, 304, false, {"Windows-51950"}},
   {-1, -1, 315, false, {"ibm-813_P100-1995"}},
   {-1, -1, 317, false, {"ibm-33722_P12A_P12A-2004_U2"}},
   {-1, -1, 322, false, {"ibm-5471_P100-2006"}},
};
// clang-format on

constexpr size_t kNumRows = VLK_ARRAYSIZE(kEncodings);
static_assert(kNumRows == 325, "one row per identifier, two for identifier 13");

constexpr int kNotFound = -1;

// Letters and digits only, in lower case.
std::string normalize(const char *name)
{
   std::string out;
   for (const char *p = name; *p != '\0'; p++) {
      auto c = static_cast<unsigned char>(*p);
      if (isalnum(c)) {
         out.push_back(static_cast<char>(tolower(c)));
      }
   }
   return out;
}

int lookupRow(const char *name)
{
   if (strncmp(name, "windows-", 8) == 0 || strncmp(name, "Windows-", 8) == 0) {
      const char *digits = name + 8;
      if (*digits != '\0' && strspn(digits, "0123456789") == strlen(digits) &&
          strlen(digits) <= 9) {
         long codePage = strtol(digits, nullptr, 10);
         for (size_t i = 0; i < kNumRows; i++) {
            if (kEncodings[i].windowsCodePage == codePage) {
               return static_cast<int>(i);
            }
         }
      }
   }
   for (size_t i = 0; i < kNumRows; i++) {
      for (const char *const *n = kEncodings[i].names; *n != nullptr; n++) {
         if (strcmp(*n, name) == 0) {
            return static_cast<int>(i);
         }
      }
   }
   std::string wanted = normalize(name);
   for (size_t i = 0; i < kNumRows; i++) {
      for (const char *const *n = kEncodings[i].names; *n != nullptr; n++) {
         if (normalize(*n) == wanted) {
            return static_cast<int>(i);
         }
      }
   }
   return kNotFound;
}

constexpr uint32_t kCacheBuckets = 128;

// Name asked for -> row found (the index as the value); names found nowhere are not kept.
HashTable *gNameCache;

HashTable *nameCache()
{
   return HashTable_AllocOnce(&gNameCache, kCacheBuckets,
                              HashKeyStringNoCase | HashFlagAtomic | HashFlagCopyKey, nullptr);
}

constexpr StringEncoding kNotComputed = -3;
std::atomic<StringEncoding> gCurrentEncoding{kNotComputed};

} // namespace

extern "C" {

StringEncoding Unicode_EncodingNameToEnum(const char *encodingName)
{
   void *cached;
   int row;
   if (HashTable_Lookup(nameCache(), encodingName, &cached)) {
      row = static_cast<int>(reinterpret_cast<intptr_t>(cached));
   } else {
      row = lookupRow(encodingName);
      if (row == kNotFound) {
         Log("%s: Did not find an IANA match for encoding \"%s\"\n", "UnicodeIANALookup",
             encodingName);
         return STRING_ENCODING_UNKNOWN;
      }
      HashTable_Insert(nameCache(), encodingName, reinterpret_cast<void *>(intptr_t{row}));
   }
   return kEncodings[row].supported ? kEncodings[row].encoding : STRING_ENCODING_UNKNOWN;
}

const char *Unicode_EncodingEnumToName(StringEncoding encoding)
{
   encoding = Unicode_ResolveEncoding(encoding);
   for (const EncodingRow &row : kEncodings) {
      if (row.encoding == encoding) {
         return row.names[0];
      }
   }
   Log("%s: Unknown encoding %d.\n", "Unicode_EncodingEnumToName", encoding);
   NOT_REACHED();
}

StringEncoding UnicodeGetCurrentEncodingInternal(void)
{
   return Unicode_EncodingNameToEnum(CodeSet_GetCurrentCodeSet());
}

StringEncoding Unicode_GetCurrentEncoding(void)
{
   StringEncoding current = gCurrentEncoding.load(std::memory_order_relaxed);
   if (current == kNotComputed) {
      // Every thread computes the same value.
      current = UnicodeGetCurrentEncodingInternal();
      gCurrentEncoding.store(current, std::memory_order_relaxed);
   }
   return current;
}

StringEncoding Unicode_ResolveEncoding(StringEncoding encoding)
{
   return encoding == STRING_ENCODING_DEFAULT ? Unicode_GetCurrentEncoding() : encoding;
}

bool Unicode_IsEncodingValid(StringEncoding encoding)
{
   return static_cast<uint32_t>(encoding) < STRING_ENCODING_MAX_SPECIFIED;
}

void UnicodeNameCacheFree(void)
{
   HashTable_FreeUnsafe(__atomic_exchange_n(&gNameCache, nullptr, __ATOMIC_ACQ_REL));
}

} // extern "C"
