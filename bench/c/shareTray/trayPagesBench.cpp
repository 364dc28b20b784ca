// The tray's two heaviest redraws on a private Xvfb, each beside building the same widgets bare in
// GTK into the same window, in one binary (compare Ours/Bare, goal 1.5 or less; the Ratio rows
// run both in turn and give it as ours_over_bare):
//   Popup: a typed letter brings up the history pop-up of 1000 matches (the search included);
//     bare: the same 1000 buttons (initials, spacer, name and address) in a scrolled frame.
//   List: a redraw of the collaborator list page with 20 collaborators (queued rows run to the
//     end); bare: 20 rows of the same labels, button and switch in a grid.
// The log runs at the tray's default level.

#include "collaboratorList.h"
#include "historyFileInt.h"
#include "log.h"
#include "logOutputs.h"
#include "trayPages.h"
#include "trayUiData.h"
#include "xvfbServer.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// Names run from n1000 to n1999 and addresses from n0 to n999, so the single typed letter "n" is a
// prefix of both fields in each history entry.
constexpr int kMatches = 1000;
constexpr int kCollaborators = 20;

void runPending()
{
   // Handling one event can queue others, so this loops until none is left; FALSE keeps an
   // iteration from blocking. Called inside the timed parts, it makes the queued layout and
   // drawing count along with the building of the widgets.
   while (gtk_events_pending()) {
      gtk_main_iteration_do(FALSE);
   }
}

// One window with the invitation page, on a private X server, made once.
struct Desk {
   XvfbServer x;
   std::string history;
   // Stays false when Xvfb gave no display or GTK could not start on it; the benchmarks then skip
   // themselves.
   bool ready = false;

   Desk()
   {
      if (x.display().empty()) {
         return;
      }
      // GTK connects to DISPLAY inside gtk_init_check, so the environment has to be set before
      // that call. The memory backend keeps GSettings away from the user's stored settings, and
      // NO_AT_BRIDGE keeps the accessibility bridge from starting.
      setenv("DISPLAY", x.display().c_str(), 1);
      setenv("NO_AT_BRIDGE", "1", 1);
      setenv("GSETTINGS_BACKEND", "memory", 1);
      Log_InitWithCustomInt(
          nullptr, [](int32_t, const char *) {}, VLK_LOG_INFO);
      // mkdtemp writes the chosen name over the X's, so it needs a writable array rather than a
      // string literal.
      char dir[] = "/tmp/trayPagesBenchXXXXXX";
      history = std::string(mkdtemp(dir)) + "/history.xml";
      std::ofstream out(history);
      out << "<ACCOUNTINFOLIST>";
      for (int i = 0; i < kMatches; i++) {
         out << "<ACCOUNTINFO><NAME>n" << 1000 + i << " collaborator</NAME><EMAIL>n" << i
             << "@example.test</EMAIL></ACCOUNTINFO>";
      }
      out << "</ACCOUNTINFOLIST>";
      // Closed here so that the file is complete on disk before its path is handed on.
      out.close();
      historySetPathForTests(history.c_str());
      // Unlike gtk_init, this returns FALSE instead of ending the program when no display can be
      // opened.
      if (!gtk_init_check(nullptr, nullptr)) {
         return;
      }
      // This shared object links the benchmarks to the pages: it is passed to the page builders,
      // and the entry, the boxes for the bare widgets and the match count are read back from it.
      TrayUiData &ui = trayUi();
      ui.gtkMajor = 3;
      ui.gtkMinor = int(gtk_get_minor_version());
      ui.enableEmail = false;
      ui.maxCollabors = kCollaborators;
      ui.mainWindow = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_widget_set_size_request(ui.mainWindow, 480, 528);
      ui.windowBox = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
      gtk_container_add(GTK_CONTAINER(ui.mainWindow), ui.windowBox);
      gtk_widget_show_all(ui.mainWindow);
      initCollaboratorList();
      ready = true;
   }
};

Desk &desk()
{
   // The constructor runs on the first call, and a failed setup is not tried again. The object is
   // not deleted, so the X server's object is not destroyed at exit while GTK may still be
   // connected to it.
   static Desk *instance = new Desk;
   return *instance;
}

// The bare widgets, destroyed with the page they stand in.
GtkWidget *barePopup = nullptr;
// After a build this points to the scrolled window around the grid, not to the grid itself.
GtkWidget *bareGrid = nullptr;

// The invitation page, once per benchmark.
void invitationPage()
{
   // The old pointers may name widgets that went with an earlier page. If they were kept, the next
   // bare build would call gtk_widget_destroy on a dead widget.
   barePopup = nullptr;
   bareGrid = nullptr;
   setPageState(UI_INVITE_EMPTY);
   createInputWidget(&trayUi());
   runPending();
}

void typeLetter()
{
   GtkWidget *entry = trayUi().inputPage.entry;
   // Without the emptying, the second call would make the text "nn", which no entry begins with,
   // and the search would find nothing. position is passed by address because GTK moves it past
   // the inserted text.
   gtk_entry_set_text(GTK_ENTRY(entry), "");
   gint position = 0;
   gtk_editable_insert_text(GTK_EDITABLE(entry), "n", 1, &position);
   runPending();
}

GtkWidget *leftLabel(const char *text)
{
   GtkWidget *label = gtk_label_new(text);
   gtk_label_set_xalign(GTK_LABEL(label), 0);
   return label;
}

void barePopupBuild()
{
   // When builds follow one another, the removal of the previous pop-up falls in the timed part,
   // as it belongs to replacing one pop-up with the next. The first build finds a null pointer and
   // skips it.
   if (barePopup != nullptr) {
      gtk_widget_destroy(barePopup);
   }
   GtkWidget *buttons = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
   for (int i = 0; i <= kMatches; i++) {
      const std::string name = "n" + std::to_string(1000 + i) + " collaborator";
      const std::string email = "n" + std::to_string(i) + "@example.test";
      GtkWidget *button = gtk_button_new();
      GtkWidget *row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
      GtkWidget *initials = gtk_label_new("NC");
      gtk_widget_set_size_request(initials, 36, 36);
      gtk_box_pack_start(GTK_BOX(row), initials, FALSE, FALSE, 0);
      GtkWidget *spacer = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
      gtk_widget_set_size_request(spacer, 20, -1);
      gtk_box_pack_start(GTK_BOX(row), spacer, FALSE, FALSE, 0);
      GtkWidget *texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
      gtk_box_pack_start(GTK_BOX(texts), leftLabel(name.c_str()), TRUE, TRUE, 0);
      gtk_box_pack_start(GTK_BOX(texts), leftLabel(email.c_str()), TRUE, TRUE, 0);
      gtk_box_pack_start(GTK_BOX(row), texts, TRUE, TRUE, 0);
      gtk_container_add(GTK_CONTAINER(button), row);
      gtk_box_pack_start(GTK_BOX(buttons), button, FALSE, FALSE, 0);
   }
   GtkWidget *scrolled = gtk_scrolled_window_new(nullptr, nullptr);
   // The frame is 156 pixels high and a row at least 36, so just a few rows are in view, though
   // all of them are built and measured.
   gtk_widget_set_size_request(scrolled, 398, 156);
   gtk_container_add(GTK_CONTAINER(scrolled), buttons);
   barePopup = gtk_frame_new(nullptr);
   gtk_container_add(GTK_CONTAINER(barePopup), scrolled);
   // The entry box belongs to the invitation page, so invitationPage() must have run first.
   gtk_box_pack_start(GTK_BOX(trayUi().inputPage.entryBox), barePopup, FALSE, FALSE, 0);
   gtk_widget_show_all(barePopup);
   runPending();
}

void barePopupDrop()
{
   if (barePopup != nullptr) {
      gtk_widget_destroy(barePopup);
      // Nulled so that a later build or drop does not destroy the same widget twice.
      barePopup = nullptr;
   }
}

// The list page with kCollaborators valid, invited collaborators, once per benchmark.
void listPage()
{
   // The benchmark library may call a benchmark function several times while it settles on an
   // iteration count. Starting over here keeps the twenty collaborators from being added to those
   // of an earlier call, as maxCollabors is also twenty.
   destroyCollaboratorList();
   for (int i = 0; i < kCollaborators; i++) {
      const std::string name = "collaborator" + std::to_string(i);
      const std::optional<Collaborator> c = createCollaborator(name.c_str());
      // The id from createCollaborator ties the next two updates to this collaborator, so the
      // creation has to come first.
      updateCollaboratorLookedupState(c->id);
      const std::string email = name + "@example.test";
      const std::string sid = "S-1-5-21-" + std::to_string(1000 + i);
      updateCollaboratorInfo(name.c_str(), email.c_str(), name.c_str(), sid.c_str(), c->id);
   }
   std::string sids;
   getAllValidCollaborSids(&sids);
   barePopup = nullptr;
   bareGrid = nullptr;
   setPageState(UI_INVITING);
   createListWidget(&trayUi());
   runPending();
}

void listRedraw()
{
   // This call leaves rows queued, so a timing without runPending() would miss most of the
   // redraw's work.
   listAllCollaborators();
   runPending();
}

void bareListBuild()
{
   if (bareGrid != nullptr) {
      gtk_widget_destroy(bareGrid);
   }
   bareGrid = gtk_grid_new();
   for (int i = 0; i < kCollaborators; i++) {
      const std::string name = "collaborator" + std::to_string(i);
      const std::string email = name + "@example.test";
      // One row is an inner grid, holding the names and the status side by side, in column 0 of
      // the outer grid, with the switch in column 1.
      GtkWidget *cells = gtk_grid_new();
      GtkWidget *names = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
      gtk_widget_set_size_request(names, 200, 68);
      gtk_box_pack_start(GTK_BOX(names), leftLabel(name.c_str()), FALSE, FALSE, 0);
      gtk_box_pack_start(GTK_BOX(names), leftLabel(email.c_str()), TRUE, TRUE, 0);
      gtk_grid_attach(GTK_GRID(cells), names, 0, 0, 1, 1);
      GtkWidget *status = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
      gtk_widget_set_size_request(status, 148, 68);
      gtk_box_pack_start(GTK_BOX(status), gtk_button_new_with_label("Remove"), FALSE, FALSE, 0);
      gtk_box_pack_start(GTK_BOX(status), gtk_label_new("Not Joined"), TRUE, TRUE, 0);
      gtk_grid_attach(GTK_GRID(cells), status, 1, 0, 1, 1);
      gtk_grid_attach(GTK_GRID(bareGrid), cells, 0, i, 1, 1);
      GtkWidget *toggle = gtk_switch_new();
      gtk_widget_set_size_request(toggle, 50, 25);
      gtk_widget_set_sensitive(toggle, FALSE);
      // A GtkFixed gives the switch an exact offset within its cell, which the outer grid alone
      // would not.
      GtkWidget *fixed = gtk_fixed_new();
      gtk_fixed_put(GTK_FIXED(fixed), toggle, 5, 20);
      gtk_grid_attach(GTK_GRID(bareGrid), fixed, 1, i, 1, 1);
   }
   GtkWidget *scrolled = gtk_scrolled_window_new(nullptr, nullptr);
   gtk_container_add(GTK_CONTAINER(scrolled), bareGrid);
   // Twenty rows of at least 68 pixels need 1360 or more, so in a height of 295 most of them are
   // scrolled out of view.
   gtk_widget_set_size_request(scrolled, -1, 295);
   gtk_box_pack_start(GTK_BOX(trayUi().listPage.tableBox), scrolled, FALSE, FALSE, 0);
   gtk_widget_show_all(scrolled);
   // Destroying the scrolled window takes the grid with it; destroying the grid alone would leave
   // an empty scrolled window in the box after each build.
   bareGrid = scrolled;
   runPending();
}

// Runs both sides in turn, so that both see the same machine load. The result is a ratio of sums,
// not a mean of ratios: turns of 3 and 5 ms against 2 and 3 ms give 8/5 = 1.6.
template <typename Ours, typename Bare>
void alternate(benchmark::State &state, Ours ours, Bare bare)
{
   using Clock = std::chrono::steady_clock;
   Clock::duration oursTime{}, bareTime{};
   for (auto _ : state) {
      const auto a = Clock::now();
      ours();
      // One reading ends our part and starts the bare one, so no time falls between them.
      const auto b = Clock::now();
      bare();
      oursTime += b - a;
      bareTime += Clock::now() - b;
   }
   state.counters["ours_over_bare"] = double(oursTime.count()) / double(bareTime.count());
}

bool ready(benchmark::State &state)
{
   // SkipWithError does not leave the calling function, so callers must return when this gives
   // false.
   if (!desk().ready) {
      state.SkipWithError("no X display for GTK");
   }
   return desk().ready;
}

void BM_Popup_Ours(benchmark::State &state)
{
   if (!ready(state)) {
      return;
   }
   invitationPage();
   for (auto _ : state) {
      typeLetter();
   }
   // Shows whether the typed letter really brought up the expected matches; without them the time
   // would mean little.
   state.counters["matches"] = double(trayUi().inputPage.matches.size());
}

void BM_Popup_Bare(benchmark::State &state)
{
   if (!ready(state)) {
      return;
   }
   invitationPage();
   for (auto _ : state) {
      barePopupBuild();
   }
   // Outside the loop, so the last pop-up's removal is not timed.
   barePopupDrop();
}

void BM_Popup_Ratio(benchmark::State &state)
{
   if (!ready(state)) {
      return;
   }
   invitationPage();
   // The bare pop-up is dropped within its own turn, so that the next typeLetter() does not lay
   // out a page that still holds it.
   alternate(state, typeLetter, [] {
      barePopupBuild();
      barePopupDrop();
   });
}

void BM_List_Ours(benchmark::State &state)
{
   if (!ready(state)) {
      return;
   }
   listPage();
   for (auto _ : state) {
      listRedraw();
   }
}

void BM_List_Bare(benchmark::State &state)
{
   if (!ready(state)) {
      return;
   }
   // Needed here too, since the bare list is packed into this page's table box.
   listPage();
   for (auto _ : state) {
      bareListBuild();
   }
}

void BM_List_Ratio(benchmark::State &state)
{
   if (!ready(state)) {
      return;
   }
   listPage();
   alternate(state, listRedraw, bareListBuild);
}

// Each benchmark sets up its own page, so one can be run alone through a filter.
BENCHMARK(BM_Popup_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Popup_Bare)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Popup_Ratio)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_List_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_List_Bare)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_List_Ratio)->Unit(benchmark::kMillisecond);

} // namespace
