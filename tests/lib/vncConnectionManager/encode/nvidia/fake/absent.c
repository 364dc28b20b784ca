/* A library that the broken driver stand-ins depend on but that is never installed where the
 * loader looks: loading them fails the way a missing or broken driver library does. */
__attribute__((visibility("default"))) int vlkFakeAbsentLibrary(void);
int vlkFakeAbsentLibrary(void)
{
   return 0;
}
