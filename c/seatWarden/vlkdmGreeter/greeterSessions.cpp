#include "greeterSessions.h"

#include "greeterSessionStore.h"
#include "greeterState.h"
#include "greeterUi.h"

#include "agentLog.h"

#include <dirent.h>
#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace {

constexpr const char kXorgSuffix[] = "-xorg.desktop";
// How long the session store may take for one account-service call.
constexpr int kStoreAnswerMs = 10000;
constexpr uid_t kNoUid = static_cast<uid_t>(-1);

struct Chooser {
   std::vector<SessionEntry> entries;
   std::vector<GtkWidget *> buttons;
   int chosen = -1;
};

Chooser gChooser; // GTK thread

struct Pending {
   std::string key;
   uid_t uid;
};

std::mutex gStoreLock;
std::condition_variable gStoreDone;
std::optional<Pending> gPending;
bool gLinkEnded = false;
bool gStoring = false;

struct KeyFileFree {
   void operator()(GKeyFile *k) const { g_key_file_free(k); }
};

bool endsWith(const std::string &s, const char *suffix)
{
   const size_t n = strlen(suffix);
   return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

std::string baseName(const std::string &path)
{
   const size_t slash = path.rfind('/');
   return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string dirName(const std::string &path)
{
   const size_t slash = path.rfind('/');
   return slash == std::string::npos ? "." : path.substr(0, slash);
}

bool allowed(const std::string &file, const std::vector<std::string> &whitelist)
{
   for (const std::string &prefix : whitelist) {
      if (!prefix.empty() &&
          g_ascii_strncasecmp(file.c_str(), prefix.c_str(), prefix.size()) == 0) {
         return true;
      }
   }
   return false;
}

void onSessionChosen(GtkButton *, gpointer data)
{
   const int index = greeterFindSession(gChooser.entries, static_cast<const char *>(data));
   if (index < 0) {
      return;
   }
   gChooser.chosen = index;
   LogInfo("selectedSessionIndex: %d\n", index);
   for (size_t i = 0; i < gChooser.buttons.size(); i++) {
      GtkWidget *label = gtk_bin_get_child(GTK_BIN(gChooser.buttons[i]));
      if (label == nullptr || !GTK_IS_LABEL(label)) {
         continue;
      }
      gchar *escaped = g_markup_escape_text(gChooser.entries[i].name.c_str(), -1);
      gchar *markup = static_cast<int>(i) == index ? g_strdup_printf("<b>* %s</b>", escaped)
                                                   : g_strdup(escaped);
      gtk_label_set_markup(GTK_LABEL(label), markup);
      g_free(markup);
      g_free(escaped);
   }
   greeterHideSessionPopover();
}

} // namespace

std::vector<std::string> greeterSessionDirs()
{
   std::vector<std::string> dirs;
   for (const gchar *const *d = g_get_system_data_dirs(); d != nullptr && *d != nullptr; d++) {
      dirs.push_back(std::string(*d) + "/xsessions");
      dirs.push_back(std::string(*d) + "/gdm/BuiltInSessions");
   }
   for (const char *d : {"/etc/X11/sessions", "/etc/gdm/Sessions", "/etc/gdm3/Sessions"}) {
      dirs.emplace_back(d);
   }
   return dirs;
}

std::vector<std::string> greeterLoadSessions(const std::vector<std::string> &dirs)
{
   std::vector<std::string> paths;
   for (const std::string &dir : dirs) {
      std::unique_ptr<DIR, int (*)(DIR *)> listing(opendir(dir.c_str()), closedir);
      if (listing == nullptr) {
         continue;
      }
      while (struct dirent *e = readdir(listing.get())) {
         if (strstr(e->d_name, ".desktop") == nullptr) {
            continue;
         }
         if (paths.size() >= kMaxSessionFiles) {
            return paths;
         }
         paths.push_back(dir + "/" + e->d_name);
      }
   }
   return paths;
}

bool greeterLoadSessionFile(const std::vector<std::string> &paths,
                            const std::vector<std::string> &whitelist,
                            std::vector<SessionEntry> *entries)
{
   entries->clear();
   std::map<std::string, bool> programs;
   for (const std::string &path : paths) {
      const std::string file = baseName(path);
      if (endsWith(file, kXorgSuffix)) {
         const std::string plain = file.substr(0, file.size() - strlen(kXorgSuffix)) + ".desktop";
         if (g_file_test((dirName(path) + "/" + plain).c_str(), G_FILE_TEST_EXISTS)) {
            LogVerbose("Skipping %s, using %s instead\n", file.c_str(), plain.c_str());
            continue;
         }
      }
      if (!allowed(file, whitelist)) {
         LogVerbose("Skipping %s, not in support list\n", file.c_str());
         continue;
      }
      std::unique_ptr<GKeyFile, KeyFileFree> keys(g_key_file_new());
      GError *error = nullptr;
      if (!g_key_file_load_from_file(
              keys.get(), path.c_str(),
              static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS),
              &error)) {
         LogError("Failed to load desktop file: %s\n", error->message);
         g_error_free(error);
         entries->clear();
         return false;
      }
      gchar *tryExec = g_key_file_get_string(keys.get(), "Desktop Entry", "TryExec", nullptr);
      if (tryExec != nullptr) {
         const std::string program = g_strstrip(tryExec);
         g_free(tryExec);
         // Many files name the same program: one search of the path each.
         auto known = programs.find(program);
         if (known == programs.end()) {
            gchar *found = g_find_program_in_path(program.c_str());
            known = programs.emplace(program, found != nullptr).first;
            g_free(found);
         }
         if (!known->second) {
            continue;
         }
      }
      gchar *name = g_key_file_get_string(keys.get(), "Desktop Entry", "Name", &error);
      if (name == nullptr) {
         LogError("Failed to get session type: %s\n", error->message);
         g_error_free(error);
         entries->clear();
         return false;
      }
      entries->push_back({name, file.substr(0, file.rfind('.'))});
      g_free(name);
   }
   return true;
}

int greeterFindSession(const std::vector<SessionEntry> &entries, const std::string &name)
{
   for (size_t i = 0; i < entries.size(); i++) {
      if (entries[i].name == name) {
         return static_cast<int>(i);
      }
   }
   return -1;
}

int greeterLoadSessionTypes()
{
   const std::vector<std::string> paths = greeterLoadSessions(greeterSessionDirs());
   std::vector<SessionEntry> entries;
   if (!greeterLoadSessionFile(paths, greeter().sessionWhitelist, &entries)) {
      LogError("Failed to parse session types\n");
      return -1;
   }
   if (entries.empty()) {
      LogError("Failed to set session chooser widgets\n");
      return -1;
   }
   gChooser.entries = std::move(entries);
   GtkWidget *box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
   for (const SessionEntry &e : gChooser.entries) {
      GtkWidget *button = gtk_button_new_with_label(e.name.c_str());
      // The entries live until the program ends: the name stays valid as the handler's data.
      g_signal_connect(button, "clicked", G_CALLBACK(onSessionChosen),
                       const_cast<char *>(e.name.c_str()));
      gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
      gChooser.buttons.push_back(button);
   }
   greeterAttachSessionList(box);
   return 0;
}

void greeterQueueUserSession(uid_t uid)
{
   std::lock_guard<std::mutex> hold(gStoreLock);
   gPending.reset();
   if (gChooser.chosen >= 0 && uid != kNoUid) {
      gPending = Pending{gChooser.entries[gChooser.chosen].key, uid};
   }
}

void greeterDropPendingSession()
{
   std::lock_guard<std::mutex> hold(gStoreLock);
   gPending.reset();
}

void greeterApplyPendingSession()
{
   std::optional<Pending> pending;
   {
      std::lock_guard<std::mutex> hold(gStoreLock);
      pending.swap(gPending);
      gStoring = pending.has_value();
   }
   if (pending) {
      if (greeterSetUserSession(pending->key.c_str(), pending->uid) == 0) {
         LogInfo("Stored the session %s for uid %u.\n", pending->key.c_str(),
                 static_cast<unsigned>(pending->uid));
      }
      std::lock_guard<std::mutex> hold(gStoreLock);
      gStoring = false;
   }
   gStoreDone.notify_all();
}

void greeterSessionLinkEnded()
{
   {
      std::lock_guard<std::mutex> hold(gStoreLock);
      gLinkEnded = true;
   }
   gStoreDone.notify_all();
}

void greeterAwaitSessionStore(int timeoutMs)
{
   std::unique_lock<std::mutex> hold(gStoreLock);
   gStoreDone.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                       [] { return !gStoring && (!gPending || gLinkEnded); });
}

int greeterSetUserSession(const char *key, uid_t uid)
{
   if (key == nullptr || uid == kNoUid) {
      return -1;
   }
   return greeterStoreSession(key, uid, kStoreAnswerMs);
}
