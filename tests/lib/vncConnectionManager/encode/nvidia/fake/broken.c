/* A driver library stand-in that cannot be loaded: it needs a library the loader cannot find. */
int vlkFakeAbsentLibrary(void);
int vlkFakeBrokenLibrary(void);
int vlkFakeBrokenLibrary(void)
{
   return vlkFakeAbsentLibrary();
}
