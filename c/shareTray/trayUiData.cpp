/*
 * Keeps the one user-interface record and the page state, and offers the helpers with which the
 * window and the pages build, swap and destroy widgets. Other threads enter through
 * queueOnGtkThread, whose work runs later in the GTK main loop, and through the atomic page state;
 * the record itself has no lock.
 */
#include "trayUiData.h"

#include <memory>

namespace {

constexpr const char kImageDir[] = "/usr/share/velkor/icon/shareTray/";

std::atomic<int> state{UI_INVITE_EMPTY};

struct QueuedWork {
   GSourceFunc work;
   gpointer data;
   std::atomic<bool> published{false};
};

gboolean runQueuedWork(gpointer queued)
{
   // Owning the item here frees it after its single run; data stays the business of the work
   // function.
   std::unique_ptr<QueuedWork> item(static_cast<QueuedWork *>(queued));
   item->published.load(std::memory_order_acquire);
   item->work(item->data);
   return G_SOURCE_REMOVE;
}

} // namespace

void queueOnGtkThread(GSourceFunc work, gpointer data)
{
   auto *item = new QueuedWork{work, data};
   item->published.store(true, std::memory_order_release);
   gdk_threads_add_idle(runQueuedWork, item);
}

bool mainWindowVisible = false;

TrayUiData &trayUi()
{
   // Allocated once and never deleted, so no destructor runs on it at exit while another thread
   // may still use it.
   static TrayUiData *record = new TrayUiData;
   return *record;
}

int pageState()
{
   return state.load();
}

void setPageState(int value)
{
   state = value;
}

std::string trayImagePath(const char *file)
{
   return std::string(kImageDir) + file;
}

GtkWidget *trayImage(const char *file, int width, int height)
{
   GtkWidget *image = gtk_image_new_from_file(trayImagePath(file).c_str());
   gtk_widget_set_size_request(image, width, height);
   return image;
}

GtkWidget *named(GtkWidget *widget, const char *name)
{
   gtk_widget_set_name(widget, name);
   return widget;
}

GtkWidget *shadowlessFrame(const char *name, bool onlyFromGtk319)
{
   GtkWidget *frame = named(gtk_frame_new(nullptr), name);
   const TrayUiData &ui = trayUi();
   // Versions are 0 until initShareTray fills them in, which counts as older than 3.19.
   const bool from319 = ui.gtkMajor > 3 || (ui.gtkMajor == 3 && ui.gtkMinor >= 19);
   if (!onlyFromGtk319 || from319) {
      gtk_frame_set_shadow_type(GTK_FRAME(frame), GTK_SHADOW_NONE);
   }
   return frame;
}

void ellipsizeWithin(GtkWidget *label, int width)
{
   gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
   // The tiny character limit keeps the label's natural width small, so the size request below
   // decides the width.
   gtk_label_set_max_width_chars(GTK_LABEL(label), 1);
   gtk_widget_set_size_request(label, width, -1);
}

void destroyWidget(GtkWidget **widget)
{
   if (*widget != nullptr) {
      gtk_widget_destroy(*widget);
      *widget = nullptr;
   }
}

void replacePage(GtkWidget *box)
{
   TrayUiData &ui = trayUi();
   // The old box goes first, taking its child widgets along; the page records are then reset so
   // that no pointer to them remains.
   destroyWidget(&ui.pageBox);
   ui.inputPage = InputPageData();
   ui.listPage = ListPageData();
   ui.pageBox = box;
   gtk_box_pack_start(GTK_BOX(ui.windowBox), box, TRUE, TRUE, 0);
}
