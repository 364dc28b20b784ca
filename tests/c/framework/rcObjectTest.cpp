// Reference counting, weak pointers and handle registries.

#include "RCPtr.h"
#include "UserDataMap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Counts its destructions and final releases; keeps itself when asked to.
class Probe : public RCObject {
 public:
   explicit Probe(std::atomic<int> *destroyed, RefCountMode mode = kRefCounted)
       : RCObject(mode), destroyed_(destroyed)
   {
   }
   ~Probe() override
   {
      weakInDestructor = GetWkReference();
      (*destroyed_)++;
   }

   int finalReleases = 0;
   bool keep = false;
   // References taken from inside OnFinalRelease, dropped by the test later.
   RCPtr<Probe> revived;
   WkReference *weakInFinalRelease = reinterpret_cast<WkReference *>(1);
   WkReference *weakInDestructor = reinterpret_cast<WkReference *>(1);

 protected:
   bool OnFinalRelease() override
   {
      finalReleases++;
      weakInFinalRelease = GetWkReference();
      if (keep) {
         revived = this;
      }
      return keep;
   }

 private:
   std::atomic<int> *destroyed_;
};

TEST(RCObject, ReleaseWithoutReferenceChangesNothing)
{
   std::atomic<int> destroyed{0};
   Probe probe(&destroyed);
   EXPECT_EQ(0, probe.Release());
   EXPECT_EQ(0, probe.finalReleases);
   EXPECT_EQ(0, destroyed.load());
   EXPECT_EQ(1, probe.AddRef());
   EXPECT_EQ(2, probe.AddRef());
   EXPECT_EQ(1, probe.Release());
   EXPECT_EQ(1, probe.GetRefCount());
}

TEST(RCObject, CountingOffNeverDeletesAndClearsItsWeakPointers)
{
   std::atomic<int> destroyed{0};
   WkPtr<Probe> weak;
   {
      Probe probe(&destroyed, kRefCountingOff);
      EXPECT_EQ(0, probe.AddRef());
      EXPECT_EQ(0, probe.Release());
      {
         RCPtr<Probe> strong(&probe);
         RCPtr<Probe> copy = strong;
      }
      EXPECT_EQ(0, destroyed.load());
      weak = WkPtr<Probe>(&probe);
      EXPECT_EQ(&probe, weak.Lock().Get());
   }
   EXPECT_EQ(1, destroyed.load());
   EXPECT_FALSE(weak.Lock());
   EXPECT_FALSE(weak->HasTarget());
}

TEST(RCObject, FinalReleaseCanKeepTheObject)
{
   std::atomic<int> destroyed{0};
   Probe *probe = new Probe(&destroyed);
   probe->keep = true;
   RCPtr<Probe> strong(probe);
   strong.Reset();
   // The reference taken during OnFinalRelease remains; the object stays usable.
   EXPECT_EQ(1, probe->finalReleases);
   EXPECT_EQ(1, probe->GetRefCount());
   EXPECT_EQ(nullptr, probe->weakInFinalRelease);
   probe->keep = false;
   // The second final release comes when the revived reference goes.
   RCPtr<Probe> last = std::move(probe->revived);
   EXPECT_EQ(0, destroyed.load());
   last.Reset();
   EXPECT_EQ(1, destroyed.load());
}

TEST(RCObject, KeptObjectWithoutNewReferencesReportsZero)
{
   class Keeper : public RCObject {
    protected:
      bool OnFinalRelease() override { return true; }
   } keeper;
   EXPECT_EQ(1, keeper.AddRef());
   EXPECT_EQ(0, keeper.Release());
   EXPECT_EQ(0, keeper.GetRefCount());
   EXPECT_EQ(1, keeper.AddRef());
   EXPECT_EQ(0, keeper.Release());
}

TEST(RCObject, KeptObjectIsReleasedOnceItsCountSettles)
{
   class Pooled : public RCObject {
    public:
      int released = 0;
      bool revive = true;
      RCPtr<Pooled> revived;

    protected:
      bool OnFinalRelease() override
      {
         if (revive) {
            revive = false;
            revived = this;
         }
         return true;
      }
      void OnReleased() override { released++; }
   } pooled;
   RCPtr<Pooled> first(&pooled);
   first.Reset();
   // Revived during its final release: not free yet.
   EXPECT_EQ(0, pooled.released);
   EXPECT_EQ(1, pooled.GetRefCount());
   pooled.revived.Reset();
   EXPECT_EQ(1, pooled.released);
   EXPECT_EQ(0, pooled.GetRefCount());
}

TEST(RCObject, DyingObjectGivesNoWeakReference)
{
   std::atomic<int> destroyed{0};
   WkReference *inDestructor = reinterpret_cast<WkReference *>(1);
   WkReference *inFinalRelease = reinterpret_cast<WkReference *>(1);
   {
      class Recorder : public Probe {
       public:
         Recorder(std::atomic<int> *d, WkReference **f, WkReference **dd) : Probe(d), f_(f), d_(dd)
         {
         }
         ~Recorder() override
         {
            *f_ = weakInFinalRelease;
            *d_ = GetWkReference();
         }

       private:
         WkReference **f_;
         WkReference **d_;
      };
      RCPtr<Recorder> p(new Recorder(&destroyed, &inFinalRelease, &inDestructor));
   }
   EXPECT_EQ(1, destroyed.load());
   EXPECT_EQ(nullptr, inFinalRelease);
   EXPECT_EQ(nullptr, inDestructor);
}

TEST(RCObject, WeakReferenceOutlivesItsTarget)
{
   std::atomic<int> destroyed{0};
   RCPtr<Probe> strong(new Probe(&destroyed));
   WkPtr<Probe> weak(strong);
   WkPtr<Probe> second = weak;
   EXPECT_EQ(strong.Get(), weak.Lock().Get());
   // The object's own reference and the two weak pointers.
   EXPECT_EQ(3, weak->GetRefCount());
   strong.Reset();
   EXPECT_EQ(1, destroyed.load());
   EXPECT_FALSE(weak.Lock());
   EXPECT_FALSE(second.Lock());
   ASSERT_TRUE(weak.Get() != nullptr);
   EXPECT_FALSE(weak->HasTarget());
   EXPECT_EQ(2, weak->GetRefCount());
   EXPECT_FALSE(WkPtr<Probe>(static_cast<Probe *>(nullptr)).Lock());
}

TEST(RCPtr, AssignmentCountsTheNewPointerFirst)
{
   std::atomic<int> destroyed{0};
   Probe *probe = new Probe(&destroyed);
   RCPtr<Probe> p(probe);
   p = probe;
   p = p;
   EXPECT_EQ(1, probe->GetRefCount());
   RCPtr<Probe> q(new Probe(&destroyed));
   p = q;
   EXPECT_EQ(1, destroyed.load());
   EXPECT_EQ(2, q->GetRefCount());
   p = nullptr;
   q = std::move(q);
   EXPECT_EQ(1, q->GetRefCount());
   q = RCPtr<Probe>();
   EXPECT_EQ(2, destroyed.load());
}

TEST(RCPtr, EightThreadsDropDyingObjectsThroughWeakPointers)
{
   // Each round the owner's pointer is the only strong one; the threads copy the weak pointer,
   // lock it, copy and drop what they got, while the owner lets go in the middle. A lock never
   // yields a destroyed object (the address sanitizer watches), and each object dies once.
   constexpr int kRounds = 300;
   constexpr int kThreads = 8;
   std::atomic<int> destroyed{0};
   for (int round = 0; round < kRounds; round++) {
      RCPtr<Probe> owner(new Probe(&destroyed));
      const WkPtr<Probe> weak(owner);
      std::atomic<int> ready{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; t++) {
         threads.emplace_back([&] {
            ready++;
            for (int i = 0; i < 50; i++) {
               WkPtr<Probe> mine = weak;
               RCPtr<Probe> locked = mine.Lock();
               if (locked) {
                  RCPtr<Probe> copy = locked;
                  EXPECT_EQ(0, copy->finalReleases);
               }
            }
         });
      }
      while (ready.load() < kThreads / 2) {
         std::this_thread::yield();
      }
      owner.Reset();
      for (std::thread &t : threads) {
         t.join();
      }
      ASSERT_EQ(round + 1, destroyed.load());
      EXPECT_FALSE(weak.Lock());
   }
}

using ProbeMap = UserDataMap<WkPtr<Probe>>;

TEST(UserDataMap, HandlesComeFromOneSequenceForEveryRegistry)
{
   std::atomic<int> destroyed{0};
   RCPtr<ProbeMap> first(new ProbeMap);
   RCPtr<ProbeMap> second(new ProbeMap);
   RCPtr<Probe> a(new Probe(&destroyed));
   RCPtr<Probe> b(new Probe(&destroyed));
   EXPECT_EQ(0xABCD0001u, first->Add(a.Get()));
   EXPECT_EQ(0xABCD0002u, second->Add(b.Get()));
   EXPECT_EQ(0xABCD0003u, first->Add(b.Get()));
   EXPECT_EQ(a.Get(), first->Get(0xABCD0001).Get());
   EXPECT_FALSE(second->Get(0xABCD0001));
   EXPECT_EQ(0xABCD0000u, MakeHandleBase(0xABCD, 0));
   EXPECT_EQ(0xABCD5000u, MakeHandleBase(0xABCD, 5));
   EXPECT_EQ(0x123u, HandleIndex(0xABCD0123));
   EXPECT_EQ(0xABCD0234u, MakeHandle(0xABCD0000, 0x1234));
}

TEST(UserDataMap, StaleAndUnknownHandlesAreNotFound)
{
   std::atomic<int> destroyed{0};
   ProbeMap registry;
   RCPtr<Probe> a(new Probe(&destroyed));
   const UserDataHandle handle = registry.Add(a.Get());
   EXPECT_FALSE(registry.Remove(handle + 1));
   EXPECT_EQ(1u, registry.Size());
   a.Reset();
   EXPECT_FALSE(registry.Get(handle));
   EXPECT_TRUE(registry.Remove(handle));
   EXPECT_FALSE(registry.Remove(handle));
   EXPECT_EQ(0u, registry.Size());
}

TEST(UserDataMap, SequenceWrapsAndSkipsHandlesInUse)
{
   std::atomic<int> destroyed{0};
   ProbeMap registry;
   RCPtr<Probe> kept(new Probe(&destroyed));
   RCPtr<Probe> passing(new Probe(&destroyed));
   // The counter is process-wide: the sequence starts wherever earlier registries left it.
   const UserDataHandle first = registry.Add(kept.Get());
   ASSERT_EQ(0xABCD0000u, first & ~UserDataHandle(0xFFF));
   const unsigned start = HandleIndex(first);
   for (unsigned i = 1; i < 0x1000; i++) {
      const UserDataHandle h = registry.Add(passing.Get());
      ASSERT_EQ(MakeHandle(0xABCD0000u, (start + i) & 0xFFF), h);
      ASSERT_TRUE(registry.Remove(h));
   }
   // A full turn later the kept handle's number comes round again and is passed over.
   EXPECT_EQ(MakeHandle(0xABCD0000u, (start + 1) & 0xFFF), registry.Add(passing.Get()));
}

TEST(UserDataMap, FullRegistryReportsFailure)
{
   std::atomic<int> destroyed{0};
   ProbeMap registry;
   RCPtr<Probe> a(new Probe(&destroyed));
   for (unsigned i = 0; i < ProbeMap::kCapacity; i++) {
      ASSERT_NE(0u, registry.Add(a.Get()));
   }
   EXPECT_EQ(0u, registry.Add(a.Get()));
   ASSERT_TRUE(registry.Remove(0xABCD0777));
   EXPECT_EQ(0xABCD0777u, registry.Add(a.Get()));
}

} // namespace
