// The GL frame uploader.

#include "hardwareContextGL.h"

#include "vncServerLinuxGL.h"

#include <GL/gl.h>

#include <algorithm>
#include <deque>
#include <mutex>

namespace vncr {

namespace {

constexpr int kInitialNames = 3;

// One reference to a display server GL context, given back when the holder goes.
class GLContextRef {
 public:
   explicit GLContextRef(VNCServerLinuxGLCtx *adopted) : ctx_(adopted) {}
   GLContextRef(const GLContextRef &other) : ctx_(VNCServerLinux_RefCountGL(other.ctx_)) {}
   GLContextRef &operator=(const GLContextRef &) = delete;
   ~GLContextRef()
   {
      VNCServerLinux_LockGL();
      VNCServerLinux_DestroyGLCtx(&ctx_);
      VNCServerLinux_UnlockGL();
   }
   VNCServerLinuxGLCtx *get() const { return ctx_; }

 private:
   VNCServerLinuxGLCtx *ctx_;
};

// The free texture names of one context; its mutex is the context's.
class TexturePool {
 public:
   explicit TexturePool(const GLContextRef &context) : context_(context)
   {
      std::lock_guard<std::mutex> guard(mutex_);
      VNCServerLinux_MakeGLCurrent(context_.get(), true);
      GLuint names[kInitialNames] = {};
      glGenTextures(kInitialNames, names);
      free_.assign(names, names + kInitialNames);
      made_ = kInitialNames;
      VNCServerLinux_MakeGLCurrent(context_.get(), false);
   }
   ~TexturePool()
   {
      std::lock_guard<std::mutex> guard(mutex_);
      VNCServerLinux_MakeGLCurrent(context_.get(), true);
      for (GLuint name : free_) {
         glDeleteTextures(1, &name);
      }
      VNCServerLinux_MakeGLCurrent(context_.get(), false);
   }
   TexturePool(const TexturePool &) = delete;
   TexturePool &operator=(const TexturePool &) = delete;

   // A free name, or a new one; the caller holds the mutex with the context current.
   GLuint takeName()
   {
      if (free_.empty()) {
         GLuint name = 0;
         glGenTextures(1, &name);
         made_++;
         return name;
      }
      GLuint name = free_.front();
      free_.pop_front();
      return name;
   }
   void giveBack(GLuint name)
   {
      std::lock_guard<std::mutex> guard(mutex_);
      free_.push_back(name);
   }
   TexturePoolCounts counts()
   {
      std::lock_guard<std::mutex> guard(mutex_);
      return TexturePoolCounts{free_.size(), made_};
   }

   std::mutex &mutex() { return mutex_; }

 private:
   GLContextRef context_;
   std::mutex mutex_;
   std::deque<GLuint> free_;
   size_t made_ = 0;
};

class TextureGL : public HardwareContextTexture {
 public:
   TextureGL(const GLContextRef &context, std::shared_ptr<TexturePool> pool, GLuint name)
       : context_(context), pool_(std::move(pool)), name_(name)
   {
   }
   ~TextureGL() override { pool_->giveBack(name_); }
   void *GetDevicePointer() override { return context_.get(); }
   void *GetTexturePointer() override { return &name_; }

 private:
   GLContextRef context_;
   std::shared_ptr<TexturePool> pool_;
   GLuint name_;
};

class UploaderGL : public HardwareUploader {
 public:
   UploaderGL(const GLContextRef &context, std::shared_ptr<TexturePool> pool,
              std::shared_ptr<Source> inner)
       : context_(context), pool_(std::move(pool)), inner_(std::move(inner))
   {
      captureTypes = kCaptureHardware | kCaptureSystemMemory;
   }

   std::shared_ptr<Event> Read() override
   {
      std::shared_ptr<Event> event = inner_->Read();
      if (event && event->type == EventType::Frame) {
         return Upload(static_cast<const FrameEvent &>(*event));
      }
      return event;
   }
   void Rewind() override { inner_->Rewind(); }

   std::shared_ptr<FrameEvent> Upload(const FrameEvent &frame) override
   {
      auto out = std::make_shared<FrameEvent>();
      out->type = frame.type;
      out->workCount = frame.workCount;
      out->workStarted = frame.workStarted;
      out->workDone = frame.workDone;
      out->timestamp = frame.timestamp;
      out->frameNumber = frame.frameNumber;
      out->dirtyScreens = frame.dirtyScreens;
      for (FrameDirtyScreen &d : out->dirtyScreens) {
         if (!d.texture) {
            d.texture = upload(d);
         }
      }
      return out;
   }

 private:
   std::shared_ptr<HardwareContextTexture> upload(const FrameDirtyScreen &d)
   {
      std::lock_guard<std::mutex> guard(pool_->mutex());
      VNCServerLinux_MakeGLCurrent(context_.get(), true);
      const GLuint name = pool_->takeName();
      glEnable(GL_TEXTURE_2D);
      glBindTexture(GL_TEXTURE_2D, name);
      const bool hasPixels = d.pixels && d.stride > 0 &&
                             d.size >= uint64_t(d.stride) * uint64_t(std::max(d.height, 0));
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, std::max(d.stride, 0) / 4, std::max(d.height, 0), 0,
                   GL_BGRA, GL_UNSIGNED_BYTE, hasPixels ? d.pixels.get() : nullptr);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
      VNCServerLinux_MakeGLCurrent(context_.get(), false);
      return std::make_shared<TextureGL>(context_, pool_, name);
   }

   GLContextRef context_;
   std::shared_ptr<TexturePool> pool_;
   std::shared_ptr<Source> inner_;
};

class HardwareContextGL : public HardwareContext,
                          public std::enable_shared_from_this<HardwareContextGL> {
 public:
   explicit HardwareContextGL(VNCServerLinuxGLCtx *adopted)
       : context_(adopted), pool_(std::make_shared<TexturePool>(context_))
   {
   }
   std::shared_ptr<HardwareUploader> CreateHardwareUploader(std::shared_ptr<Source> source) override
   {
      return std::make_shared<UploaderGL>(context_, pool_, std::move(source));
   }
   TexturePoolCounts counts() const { return pool_->counts(); }

 private:
   GLContextRef context_;
   std::shared_ptr<TexturePool> pool_;
};

} // namespace

std::shared_ptr<HardwareContext>
CreateHardwareContextVncServerLinuxGL(const HardwareContextOptions &)
{
   VNCServerLinux_LockGL();
   VNCServerLinuxGLCtx *ctx = VNCServerLinux_NewGLCtx(nullptr);
   VNCServerLinux_UnlockGL();
   if (ctx == nullptr) {
      return nullptr;
   }
   return std::make_shared<HardwareContextGL>(ctx);
}

TexturePoolCounts GetTexturePoolCounts(const HardwareContext &context)
{
   return static_cast<const HardwareContextGL &>(context).counts();
}

} // namespace vncr
