// The lock and condition-variable wrappers: one runtime call each.

#include "vncLock.h"

VNCLock *VNCLock_Create(const char *name, uint32_t rank)
{
   return MXUser_CreateRecLock(name, rank);
}

void VNCLock_Destroy(VNCLock *lock)
{
   MXUser_DestroyRecLock(lock);
}

void VNCLock_Acquire(VNCLock *lock, const char * /*site*/)
{
   MXUser_AcquireRecLock(lock);
}

void VNCLock_Release(VNCLock *lock)
{
   MXUser_ReleaseRecLock(lock);
}

MXUserRecLock *VNCLock_Get(VNCLock *lock)
{
   return lock;
}

bool VNCLock_IsHoldingLock(VNCLock *lock)
{
   return MXUser_IsCurThreadHoldingRecLock(lock);
}

VNCCondVar *VNCCondVar_Create(VNCLock *lock)
{
   return MXUser_CreateCondVarRecLock(lock);
}

void VNCCondVar_Destroy(VNCCondVar *cv)
{
   MXUser_DestroyCondVar(cv);
}

void VNCCondVar_Wait(VNCLock *lock, VNCCondVar *cv, const char * /*site*/)
{
   MXUser_WaitCondVarRecLock(lock, cv);
}

void VNCCondVar_TimedWait(VNCLock *lock, VNCCondVar *cv, uint32_t msec, const char * /*site*/)
{
   MXUser_TimedWaitCondVarRecLock(lock, cv, msec);
}

void VNCCondVar_Signal(VNCCondVar *cv)
{
   MXUser_SignalCondVar(cv);
}

void VNCCondVar_Broadcast(VNCCondVar *cv)
{
   MXUser_BroadcastCondVar(cv);
}
