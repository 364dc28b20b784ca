// The tray's window, indicator and pages on a private desktop (see trayDesktopRig.h): the
// indicator through a status-notifier watcher and through an XEmbed tray, the window's place,
// typing in the invitation page, the invitation paths, notifications and the list page.

#include "trayDesktopRig.h"

namespace {

using namespace trayRig;

// Drives the tray as a user and its server would, and checks what it draws, sends, logs and hands
// to the desktop. A test starts the desktop, then the tray, and opens the window from the
// indicator; serve() feeds the tray XML, and document(n) reads what it sent, counted from 0. The
// helpers read a count of log lines or documents before they act and then wait for it to grow, so
// an earlier occurrence can't satisfy the wait. An ASSERT that fails inside a void helper leaves
// that helper alone, and the calling test carries on.
class TrayWindow : public TrayDesktop {
 protected:
   // Serves the broker data and answers the shadow session identifier the tray drew for it.
   std::string brokerData()
   {
      // Counted before serving, so that a second call in the same test would wait for its own line
      // and not for the first one's.
      const size_t before = logCount("Shadow Session Id is ");
      serve("<CLIENTINFO><BROKER_USERNAME>owner</BROKER_USERNAME><BROKER_URL>broker.test"
            "</BROKER_URL><HOST_POD_ID>pod9</HOST_POD_ID><BROKER_USERSID>S-1-owner"
            "</BROKER_USERSID></CLIENTINFO>");
      // EXPECT rather than ASSERT, because GoogleTest's fatal assertions return without a value
      // and this method returns a string.
      EXPECT_TRUE(waitFor([&] { return logCount("Shadow Session Id is ") > before; }));
      const std::string text = readFile(log());
      // The last occurrence is the identifier just drawn. Its 15 characters follow the phrase
      // directly, and the links and the invitation document are checked against them.
      const size_t at = text.rfind("Shadow Session Id is ") + strlen("Shadow Session Id is ");
      return text.substr(at, 15);
   }
   // Types the name with ";" and has the server answer with a valid account.
   void lookUp(const std::string &name, const std::string &email, const std::string &sid)
   {
      // The number of documents sent so far is also the index of the next one, so document(sent)
      // below is the lookup that this typing causes.
      const size_t sent = documents();
      type(name + ";");
      ASSERT_TRUE(waitFor([&] { return documents() > sent; }));
      const std::string doc = document(sent);
      ASSERT_NE(std::string::npos, doc.find("<ACCOUNT>" + name + "</ACCOUNT>")) << doc;
      // 7 is the length of "<MSGID>". atoi then reads the digits and stops at the "<" of the
      // closing tag, and the answer carries the same number back to match the request.
      const size_t id = doc.find("<MSGID>") + 7;
      serve(account(xmlText(name), xmlText(email), sid, atoi(doc.c_str() + id)));
      // Waits for as many answers in the log as this helper has served. For the second name the
      // count must reach 2, so the line left by the first doesn't count. The odd spelling is part
      // of the searched text.
      const size_t answered = ++answers_;
      ASSERT_TRUE(waitFor([&] { return logCount("Lookkup response") >= answered; }));
      ASSERT_TRUE(waitTree("push button [Copy Link] showing"));
   }
   // Escapes text for use inside an XML element: "eve&co" becomes "eve&amp;co". Quotes are left
   // alone, so the result isn't fit for an attribute value.
   static std::string xmlText(const std::string &text)
   {
      std::string out;
      for (char c : text) {
         // One pass over the input, so the "&" of an entity just written isn't escaped again. The
         // std::string in the last branch gives the whole chain its type.
         out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
      }
      return out;
   }
   // The same without waiting for the invitation buttons.
   void lookUpOnly(const std::string &name, const std::string &email, const std::string &sid)
   {
      const size_t sent = documents();
      type(name + ";");
      ASSERT_TRUE(waitFor([&] { return documents() > sent; }));
      const std::string doc = document(sent);
      serve(account(name, email, sid, atoi(doc.c_str() + doc.find("<MSGID>") + 7)));
      ASSERT_TRUE(waitLog("Lookkup response"));
   }
   // Invites by "Copy Link" and waits for the list page, then opens it from the indicator.
   void inviteByLink()
   {
      // Read before the click, since the list page is built some seconds later and reopenList must
      // recognise that new one.
      const size_t lists = logCount("ENTER createListWidget");
      ASSERT_TRUE(click("push button", "Copy Link"));
      ASSERT_TRUE(waitTree("label [Success! The invitation is now in your clipboard.] showing"));
      reopenList(lists);
   }
   // Waits for the list page that replaces the success message (the window hides), and opens it.
   void reopenList(size_t listsBefore)
   {
      ASSERT_TRUE(
          waitFor([&] { return logCount("ENTER createListWidget") > listsBefore; }, seconds(10)));
      // The page is built and the window hides as separate events. Opening from the indicator
      // before the window is gone could be undone by the hiding still to come.
      ASSERT_TRUE(waitFor([&] { return window().empty(); }));
      openFromIndicator();
      ASSERT_TRUE(waitTree("push button [End Collaboration] showing"));
   }
   // Needs at least one document sent, since the index is the count minus one.
   std::string lastDocument() { return document(documents() - 1); }
   // The object of that role in the list row of the named collaborator.
   Box inRow(const std::string &role, const std::string &name)
   {
      const Box label = locate("label", name);
      for (int i = 0; label.found; i++) {
         const Box item = locate(role, "*", i);
         if (!item.found) {
            break;
         }
         // With the label at y 200, an object's top may lie from 166 to 267. The band reaches
         // further down than up, and an object of the next row must start below it.
         if (item.y < label.y + 68 && item.y + item.height > label.y - 34 &&
             item.y >= label.y - 34) {
            return item;
         }
      }
      return Box();
   }
   bool clickInRow(const std::string &role, const std::string &name)
   {
      Box box;
      // Looked up again on each try, because a redraw of the list can replace or move the row. The
      // assignment in the condition keeps the last box for the click.
      if (!waitFor([&] { return (box = inRow(role, name)).found; }, seconds(10))) {
         return false;
      }
      // Clicks the centre: a box at x 900 that is 40 wide is hit at 920. With --sync xdotool waits
      // until the pointer has moved before it clicks.
      run("xdotool mousemove --sync " + std::to_string(box.x + box.width / 2) + " " +
          std::to_string(box.y + box.height / 2) + " click 1");
      return true;
   }
   // True when the tree line of the switch in that collaborator's row ends with the states.
   bool rowSwitch(const std::string &name, const std::string &states)
   {
      // The switches have no name, so the one in the row is identified by its y and then by its
      // index. This relies on locate() counting toggle buttons in the order in which tree() prints
      // them.
      return waitFor(
          [&] {
             const Box wanted = inRow("toggle button", name);
             const std::string all = tree();
             for (int i = 0;; i++) {
                const Box item = locate("toggle button", "*", i);
                if (!item.found) {
                   return false;
                }
                if (item.y == wanted.y) {
                   size_t at = 0;
                   for (int n = 0; n <= i; n++) {
                      // Steps to the i-th switch line. The + 1 makes the next search start past
                      // this hit, so at ends one character after the start of the wanted line.
                      at = all.find("toggle button [] ", at) + 1;
                   }
                   // Cuts the line including its line break: with the hit at 40, at is 41, and a
                   // break at 70 gives 31 characters, 40 to 70. Keeping the break lets a caller
                   // pass "showing\n" to say that no further state follows.
                   const std::string line = all.substr(at - 1, all.find('\n', at) - at + 2);
                   return line.find(states) != std::string::npos;
                }
             }
          },
          seconds(10));
   }
   // Lookups answered through lookUp in this test. GoogleTest builds a new fixture for each test,
   // so it starts at 0 together with the test.
   size_t answers_ = 0;
};

TEST_F(TrayWindow, TheIndicatorOpensTheWindowAtTheTopRight)
{
   startDesktop(Options());
   startTray();
   EXPECT_TRUE(window().empty()) << "the window starts hidden";
   openFromIndicator();
   const Box box = windowBox();
   EXPECT_EQ(480, box.width);
   EXPECT_EQ(528, box.height);
   // 1024 - 481 is 543: a window 480 wide there covers columns 543 to 1022 and leaves one column
   // free at the right edge.
   EXPECT_EQ(1024 - 481, box.x);
   EXPECT_EQ(0, box.y);
   EXPECT_TRUE(waitTree("label [Velkor Zarnith Session Collaboration] showing"));
   EXPECT_EQ("Enter usernames to invite.", entryText());
   const std::string empty = shot("empty");
   // Counts pixels of one colour in the picture. The bound is a loose minimum, so that text or
   // small drawing differences don't break the test.
   EXPECT_GT(pixels(empty, 0x1f, 0x3a, 0x56), 1000) << "the title bar";
   // The close button in the title bar hides it again.
   ASSERT_TRUE(click("push button", "", 0));
   EXPECT_TRUE(waitFor([&] { return window().empty(); }));
}

TEST_F(TrayWindow, TheWindowFollowsThePrimaryMonitorOnXorg)
{
   Options options;
   options.xorg = true;
   startDesktop(options);
   // xrandr prints nothing when it succeeds, so any output is taken as a failure and shown in the
   // message.
   ASSERT_EQ("", run("xrandr --output Virtual1 --mode 1920x1080 --primary"));
   startTray();
   openFromIndicator();
   EXPECT_EQ(1439, windowBox().x) << "1920 - 481";
   // A smaller primary monitor, then another one to its right made primary.
   ASSERT_EQ("", run("xrandr --output Virtual1 --mode 1280x1024"));
   EXPECT_TRUE(waitFor([&] { return windowBox().x == 1280 - 481; })) << windowBox().x;
   ASSERT_EQ("", run("xrandr --output Virtual2 --mode 1024x768 --right-of Virtual1 --primary"));
   // The second monitor starts at x 1280 and ends at 2304, so the window belongs at 1823. The tray
   // has to follow both a new size and a change of the primary monitor while its window is open.
   EXPECT_TRUE(waitFor([&] { return windowBox().x == 1280 + 1024 - 481; })) << windowBox().x;
   EXPECT_EQ(0, windowBox().y);
   EXPECT_EQ(480, windowBox().width);
}

TEST_F(TrayWindow, WithoutAWatcherTheIconSitsInAnXEmbedTray)
{
   Options options;
   options.watcher = false;
   startDesktop(options);
   startBackground({"/usr/bin/trayer", "--edge", "top", "--align", "left", "--widthtype", "request",
                    "--height", "32", "--SetDockType", "false"});
   // The panel must be on the screen before the tray starts, so that there is a place for the icon
   // to be embedded.
   ASSERT_TRUE(waitFor([&] { return !searchWindows("--onlyvisible --class trayer").empty(); }));
   startTray();
   // The icon is the tray's window that trayer's panel embeds.
   std::vector<std::string> icons;
   // The search result is stored from inside the wait, so icons holds at least one window once the
   // assertion has passed.
   ASSERT_TRUE(waitFor(
       [&] { return !(icons = searchWindows("--onlyvisible --classname zarnith")).empty(); }));
   const Box place = geometry(icons.front());
   ASSERT_TRUE(place.found);
   EXPECT_LT(place.y, 32) << "inside the panel at the top";
   // The icon is clicked by screen position with the real pointer, which opens its menu; the
   // window is then opened from the menu item.
   run("xdotool mousemove --sync " + std::to_string(place.x + place.width / 2) + " " +
       std::to_string(place.y + place.height / 2) + " click 1");
   ASSERT_TRUE(click("menu item", "Velkor Zarnith Collaboration"));
   ASSERT_TRUE(waitFor([&] { return !window().empty(); }));
   EXPECT_EQ(1024 - 481, windowBox().x);
}

TEST_F(TrayWindow, TypingLooksUpNamesAndShowsInvitees)
{
   startDesktop(Options());
   startTray();
   // The request for client information is the tray's first document, so the lookups that follow
   // start at index 1 in this test.
   EXPECT_NE(std::string::npos, document(0).find("<GETCLIENTINFO/>"));
   openFromIndicator();
   ASSERT_TRUE(waitTree("text ["));

   // "ann;" looks ann up and empties the entry, which the redraw in the empty state fills with
   // the selected placeholder again.
   type("ann;");
   EXPECT_NE(std::string::npos, document(1).find("<ACCOUNT>ann</ACCOUNT>\n  <MSGID>1</MSGID>"));
   EXPECT_TRUE(waitFor([&] { return entryText() == "Enter usernames to invite."; }));
   ASSERT_TRUE(waitTree("label [ann] showing")) << "a pending invitee box";
   // Answers with message number 1, the one checked in ann's request above.
   serve(account("ann", "ann@example.test", "S-1-5-21-1004", 1));
   ASSERT_TRUE(waitTree("label [A] showing")) << "initials once the answer is in";
   ASSERT_TRUE(waitTree("push button [Copy Link] showing"));
   const std::string valid = shot("valid");
   EXPECT_GT(pixels(valid, 0xea, 0xf4, 0xea), 500) << "a valid invitee's box";

   // ":" only shows a pending box; nothing is sent.
   type("bob:");
   ASSERT_TRUE(waitTree("label [bob] showing"));
   // The two are the request for client information and ann's lookup.
   EXPECT_EQ(2u, documents());

   // The 128th byte is refused.
   type(std::string(127, 'x'));
   ASSERT_TRUE(waitFor([&] { return entryText().size() == 127; }));
   EXPECT_EQ(480, windowBox().width) << "long texts never widen the window";
   type("y");
   EXPECT_TRUE(waitLog("Not process a string with length 128"));
   EXPECT_EQ(std::string(127, 'x'), entryText());

   // A click empties the entry; Backspace searches again without the last character; Enter
   // looks up what is left.
   ASSERT_TRUE(click("text", ""));
   ASSERT_TRUE(waitFor([&] { return entryText().empty(); }));
   type("cyd");
   key("BackSpace");
   // The line break in the searched text matters: without it the earlier line for "cyd" would
   // match as well.
   EXPECT_TRUE(waitLog("pName cy\n"));
   EXPECT_TRUE(waitFor([&] { return entryText() == "cy"; }));
   key("Return");
   // Index 2 follows ann's lookup directly, which shows again that bob's pending box sent nothing.
   EXPECT_NE(std::string::npos, document(2).find("<ACCOUNT>cy</ACCOUNT>"));
   // An answer with neither address nor identifier marks the invitee as not valid. Its number is 2
   // because bob took none.
   serve("<VALIDACCOUNT><ACCOUNTINFO><NAME>cy</NAME><MSGID>2</MSGID></ACCOUNTINFO>"
         "</VALIDACCOUNT>");
   ASSERT_TRUE(waitTree("label [At least 1 invitee is not valid.] showing"));
   const std::string invalid = shot("invalid");
   EXPECT_GT(pixels(invalid, 0xf8, 0xe6, 0xe3), 300) << "an invalid invitee's box";
   EXPECT_GT(pixels(invalid, 0xff, 0xf3, 0xd6), 300) << "the warning";

   // A separator typed into an empty entry is text, and searched for.
   ASSERT_TRUE(click("text", ""));
   type(";");
   EXPECT_TRUE(waitLog("pName ;\n"));
   EXPECT_TRUE(waitFor([&] { return entryText() == ";"; }));
}

TEST_F(TrayWindow, ThreeRowsOfInviteesScroll)
{
   startDesktop(Options());
   startTray();
   openFromIndicator();
   // Names this long take a row each.
   for (const char *name : {"annabel-montgomery-smith", "bartholomew-johnson-lee",
                            "cyrielle-de-la-fontaine", "dorothea-van-der-berg"}) {
      type(std::string(name) + ";");
      // Each name is waited for before the next is typed, so keystrokes don't run into an entry
      // that is still being emptied. None is answered; pending boxes are enough to fill the rows.
      ASSERT_TRUE(waitLog(std::string("Create new collaborator by named ") + name));
   }
   ASSERT_TRUE(waitTree("scroll bar"));
   EXPECT_TRUE(waitTree("label [dorothea-van-der-berg] showing")) << "scrolled to the last row";
   EXPECT_EQ(480, windowBox().width);
   shot("rows");
}

TEST_F(TrayWindow, TheLimitOfCollaboratorsIsShown)
{
   Options options;
   // With a maximum of 0 the first invitee is already one too many, so a single lookup reaches the
   // limit.
   options.settings = "collaboration.maxCollabors = \"0\"\n";
   options.mailClient = false;
   startDesktop(options);
   startTray();
   openFromIndicator();
   // lookUp would fail here, as it waits for a "Copy Link" button that must stay hidden.
   lookUpOnly("ann", "ann@example.test", "S-1-ann");
   EXPECT_TRUE(waitTree("label [1 invited users exceeds the maximum of 0.] showing"));
   // A single look at the tree is enough because the warning has been waited for, so the page has
   // already reacted to the answer.
   EXPECT_EQ(std::string::npos, tree().find("push button [Copy Link] showing"))
       << "over the limit nothing can be sent";
   // Searched without "showing": the button must be missing from the tree altogether, not merely
   // hidden.
   EXPECT_EQ(std::string::npos, tree().find("push button [Email]")) << "no mail client";
}

TEST_F(TrayWindow, AddingFromTheListByEmailAndCancelling)
{
   startDesktop(Options());
   startTray();
   // Served before inviting, because the invitation links are built from the broker's address, the
   // pod and the shadow identifier.
   brokerData();
   openFromIndicator();
   lookUp("ann", "ann@example.test", "S-1-ann");
   inviteByLink();
   // "Cancel" drops the invitee not yet invited and goes back to the list.
   ASSERT_TRUE(click("push button", "Add Collaborators"));
   lookUp("bob", "bob@example.test", "S-1-bob");
   ASSERT_TRUE(click("push button", "Cancel"));
   ASSERT_TRUE(waitTree("push button [End Collaboration] showing"));
   // bob must be gone from the list page too; the wait for "End Collaboration" before this makes
   // sure it is the list being read.
   EXPECT_EQ(std::string::npos, tree().find("label [bob]"));
   // Adding by e-mail: the success message of the adding state, the list five seconds later.
   ASSERT_TRUE(click("push button", "Add Collaborators"));
   lookUp("cy", "cy@example.test", "S-1-cy");
   // Read before "Email" is clicked, for reopenList further down. The page built after ann's
   // invitation is thereby already counted.
   const size_t lists = logCount("ENTER createListWidget");
   ASSERT_TRUE(click("push button", "Email"));
   ASSERT_TRUE(waitTree("label [Success! Your e-mail client will open shortly.] showing"));
   // Everyone not mailed yet gets the e-mail: cy, and ann, who had the link.
   ASSERT_TRUE(waitFor([&] { return !readFile(dir_ / "mail.args").empty(); }));
   const std::string parts =
       peerOutput("/usr/bin/python3 " + kPeers + " mailto " + dir_ / "mail.args");
   EXPECT_NE(std::string::npos, parts.find("to cy@example.test\n")) << parts;
   EXPECT_NE(std::string::npos, parts.find("to ann@example.test\n")) << parts;
   reopenList(lists);
   EXPECT_TRUE(waitTree("label [cy] showing"));
}

TEST_F(TrayWindow, OnKdeTheQuestionDrawsItsOwnTitleBar)
{
   Options options;
   options.desktop = "KDE";
   startDesktop(options);
   startTray();
   openFromIndicator();
   lookUp("ann", "ann@example.test", "S-1-ann");
   inviteByLink();
   EXPECT_EQ(1024 - 481, windowBox().x) << "shown, then moved";
   ASSERT_TRUE(click("push button", "End Collaboration"));
   // The title is searched for as a label inside the tray's own tree, which is where it appears
   // when the question draws its title bar itself.
   EXPECT_TRUE(waitTree("label [Velkor Zarnith] showing"));
   ASSERT_TRUE(click("push button", "No"));
   EXPECT_TRUE(waitTree("push button [End Collaboration] showing"));
}

TEST_F(TrayWindow, TheHistoryPopupOffersEarlierAccounts)
{
   startDesktop(Options());
   // Written before the tray starts. The unnamed stream is destroyed at the end of the statement,
   // which flushes and closes the file.
   std::ofstream("/root/.root.collabSearchHistory.xml")
       << "<ACCOUNTINFOLIST><ACCOUNTINFO><NAME>annabel</NAME><EMAIL>annabel@example.test</EMAIL>"
          "</ACCOUNTINFO><ACCOUNTINFO><NAME>bob</NAME><EMAIL>anna.b@example.test</EMAIL>"
          "</ACCOUNTINFO></ACCOUNTINFOLIST>";
   startTray();
   openFromIndicator();
   type("an");
   ASSERT_TRUE(waitTree("push button [annabel] showing"));
   EXPECT_TRUE(waitTree("push button [bob] showing")) << "found by its address";
   EXPECT_TRUE(waitTree("push button [an] showing")) << "the typed text's own entry";
   ASSERT_TRUE(click("push button", "annabel"));
   // Choosing an entry looks the name up at once, without a separator or Enter.
   EXPECT_NE(std::string::npos, document(1).find("<ACCOUNT>annabel</ACCOUNT>"));
   EXPECT_TRUE(waitFor([&] { return entryText() == "Enter usernames to invite."; }));
}

TEST_F(TrayWindow, CopyLinkPutsTheInvitationOnTheClipboard)
{
   startDesktop(Options());
   startTray();
   const std::string shadow = brokerData();
   openFromIndicator();
   lookUp("ann", "ann@example.test", "S-1-ann");
   ASSERT_TRUE(click("push button", "Copy Link"));
   ASSERT_TRUE(waitTree("label [Success! The invitation is now in your clipboard.] showing"));
   EXPECT_NE(std::string::npos,
             lastDocument().find("<USERTOADD>S-1-ann</USERTOADD>\n  <SHADOWSESSIONID>" + shadow));
   const std::string success = shot("success");
   EXPECT_GT(pixels(success, 60, 150, 70), 300) << "the success picture";
   // The session part of both links is the pod and the shadow identifier joined with nothing
   // between them: "pod9" and then the 15 characters.
   const std::string web =
       "https://broker.test/portal/webclient/index.html?collabSessionId=pod9" + shadow;
   const std::string client = "velkor-orb://broker.test/pod9" + shadow + "?isCollabSession=true";
   EXPECT_EQ("Please join my Zarnith session. Here are some options:\n\n\t- Join with web "
             "browser: " +
                 web + "\n\t- Join with installed Zarnith client: " + client +
                 "\n\nDon't have the Zarnith client installed? You can find it here: "
                 "https://broker.test",
             run("xclip -o -selection clipboard"));
   // Five seconds later the list page replaces the message and the window hides.
   ASSERT_TRUE(waitLog("ENTER createListWidget", seconds(10)));
   ASSERT_TRUE(waitFor([&] { return window().empty(); }));
   openFromIndicator();
   EXPECT_TRUE(waitTree("label [ann] showing"));
   EXPECT_TRUE(waitTree("label [Not Joined] showing"));
   EXPECT_TRUE(waitTree("push button [Add Collaborators] showing"));
}

TEST_F(TrayWindow, JoinsAndLeavesAreNotified)
{
   startDesktop(Options());
   startTray();
   brokerData();
   openFromIndicator();
   lookUp("eve", "eve&co@example.test", "S-1-eve");
   inviteByLink();
   // The server names her with markup: it reaches the notification escaped.
   serve(update("S-1-eve", true, false));
   ASSERT_TRUE(waitFor([&] { return readFile(record()).find("notify ") != std::string::npos; }));
   EXPECT_TRUE(waitTree("label [Joined] showing"));
   serve(update("S-1-eve", false, false));
   // Waits for the later of the two notifications, so the record read next holds both and one
   // reading serves both checks.
   ASSERT_TRUE(
       waitFor([&] { return readFile(record()).find("disconnected") != std::string::npos; }));
   const std::string notes = readFile(record());
   EXPECT_NE(std::string::npos,
             notes.find("notify Collaborator connected\tCollaborator connected\teve "
                        "(eve&amp;co@example.test) has joined your session as a "
                        "collaborator\tdialog-information"))
       << notes;
   // The tabs around the text pin the whole summary and body fields, so extra text at their ends
   // would fail.
   EXPECT_NE(std::string::npos,
             notes.find("\tCollaborator disconnected\teve (eve&amp;co@example.test) has "
                        "disconnected\t"))
       << notes;
}

TEST_F(TrayWindow, NamesWithMarkupStayText)
{
   startDesktop(Options());
   startTray();
   openFromIndicator();
   // Typed by hand rather than through lookUp, because the server answers with another name than
   // the one typed and that name is already escaped for XML.
   const size_t sent = documents();
   type("eve;");
   ASSERT_TRUE(waitFor([&] { return documents() > sent; }));
   serve(account("&lt;b&gt;Eve&lt;/b&gt;", "e@x", "S-1-eve", 1));
   EXPECT_TRUE(waitTree("label [<b>Eve</b>] showing")) << "shown as typed, not as markup";
   ASSERT_TRUE(waitTree("push button [Copy Link] showing"));
   ASSERT_TRUE(click("push button", "Copy Link"));
   ASSERT_TRUE(waitLog("ENTER createListWidget", seconds(10)));
   serve(update("S-1-eve", true, false));
   ASSERT_TRUE(waitFor([&] { return readFile(record()).find("notify ") != std::string::npos; }));
   // The name is plain text inside the tray, but a notification body may be read as markup, so the
   // angle brackets must be escaped again on the way out.
   EXPECT_NE(std::string::npos,
             readFile(record()).find("\t&lt;b&gt;Eve&lt;/b&gt; (e@x) has joined"));
}

TEST_F(TrayWindow, EmailInvitesThroughXdgEmailWithPlainAddressesOnly)
{
   startDesktop(Options());
   startTray();
   const std::string shadow = brokerData();
   openFromIndicator();
   ASSERT_TRUE(waitTree("push button [Email]")) << "the fake mail client is the default";
   const std::string touched = dir_ / "touched";
   lookUp("ann", "ann@example.test", "S-1-ann");
   // There is no blank in this address; a shell would expand ${IFS} to one and create the "-odd"
   // file. It therefore passes as an address and tests that no shell expands it.
   lookUp("odd", "x@y.z;$(touch${IFS}" + touched + "-odd)", "S-1-odd");
   // Contains blanks, so it is left out of the e-mail. The "-evil" file would appear if a shell
   // ran the part after the semicolon.
   lookUp("evil", "a@b.c; touch " + touched + "-evil", "S-1-evil");
   // Begins with dashes, so a mail command could take it for an option; it is left out too.
   lookUp("dash", "--attach=/etc/passwd", "S-1-dash");
   ASSERT_TRUE(click("push button", "Email"));
   ASSERT_TRUE(waitTree("label [Success! Your e-mail client will open shortly.] showing"));
   ASSERT_TRUE(waitFor([&] { return !readFile(dir_ / "mail.args").empty(); }))
       << "xdg-email ran the mail client";
   // The mail client gets one mailto URI; its parts, decoded.
   const std::string parts =
       peerOutput("/usr/bin/python3 " + kPeers + " mailto " + dir_ / "mail.args");
   const std::string web =
       "https://broker.test/portal/webclient/index.html?collabSessionId=pod9" + shadow;
   const std::string client = "velkor-orb://broker.test/pod9" + shadow + "?isCollabSession=true";
   EXPECT_NE(std::string::npos, parts.find("to ann@example.test\n")) << parts;
   EXPECT_NE(std::string::npos, parts.find("to x@y.z;$(touch${IFS}" + touched + "-odd)\n"))
       << "an address with shell characters arrives unchanged\n"
       << parts;
   EXPECT_EQ(std::string::npos, parts.find("a@b.c")) << "an address with a blank is left out";
   EXPECT_EQ(std::string::npos, parts.find("attach")) << "an option is never passed";
   EXPECT_NE(std::string::npos, parts.find("subject Invitation to join my Zarnith session\n"))
       << parts;
   const size_t body = parts.find("body ");
   ASSERT_NE(std::string::npos, body) << parts;
   // The helper's output shows "|" where the clipboard text has a line break and "~" where it has
   // a tab, which keeps the body on one line. The e-mail lists the client link twice, once for
   // Outlook and once for other clients.
   EXPECT_EQ("body Please join my Zarnith session. Here are some options:||~- Join with web "
             "browser: " +
                 web + "|~- Join with installed Zarnith client (link for Outlook): " + client +
                 "|~- Join with installed Zarnith client (all other e-mail clients): " + client +
                 "||Don't have the Zarnith client installed? You can find it here: "
                 "https://broker.test",
             parts.substr(body, parts.find('\n', body) - body));
   struct stat st;
   // stat fails when the file doesn't exist, so a nonzero result means the command in the address
   // wasn't run.
   EXPECT_NE(0, stat((touched + "-odd").c_str(), &st)) << "nothing ran";
   EXPECT_NE(0, stat((touched + "-evil").c_str(), &st)) << "nothing ran";
   // The addresses of evil and dash, one line each.
   EXPECT_EQ(2u, logCount("Not mailing the address of "));
   // Leaving an address out of the e-mail doesn't cancel the invitation: all four are still added,
   // in the order they were looked up and separated by semicolons.
   EXPECT_NE(std::string::npos,
             lastDocument().find("<USERTOADD>S-1-ann;S-1-odd;S-1-evil;S-1-dash</USERTOADD>"));
   ASSERT_TRUE(waitLog("ENTER createListWidget", seconds(10)));
   EXPECT_EQ(1u, logCount("Invite collaborator by command")) << "one e-mail";
}

TEST_F(TrayWindow, ControlPassesOnlyWhenConfirmed)
{
   startDesktop(Options());
   startTray();
   brokerData();
   openFromIndicator();
   lookUp("ann", "ann@example.test", "S-1-ann");
   lookUp("bob", "bob@example.test", "S-1-bob");
   inviteByLink();
   serve(update("S-1-ann", true, false));
   serve(update("S-1-bob", true, false));
   // Both must have joined before the switches are checked; the last "Not Joined" label disappears
   // with the second update.
   ASSERT_TRUE(waitFor([&] { return tree().find("label [Not Joined]") == std::string::npos; }));
   EXPECT_TRUE(rowSwitch("ann", "showing sensitive"));
   EXPECT_TRUE(rowSwitch("bob", "showing sensitive"));

   // "No" keeps everything as it was; the list is drawn again all the same.
   const size_t sent = documents();
   // Read before the question is answered, so that the redraw after "No" can be told from the
   // earlier ones. Waiting for it keeps the next click off a row about to be replaced.
   const size_t redraws = logCount("show all the collaborators");
   ASSERT_TRUE(clickInRow("toggle button", "ann"));
   ASSERT_TRUE(click("push button", "No"));
   ASSERT_TRUE(waitLog("press -2"));
   ASSERT_TRUE(waitFor([&] { return logCount("show all the collaborators") > redraws; }));
   // Compared after the redraw, when the answer "No" has been dealt with, so a document sent by
   // mistake would have had time to arrive.
   EXPECT_EQ(sent, documents());
   EXPECT_TRUE(waitTree("push button [End Collaboration] showing"));

   // "Yes" passes input to ann: only her switch stays sensitive, and nobody can be removed.
   ASSERT_TRUE(clickInRow("toggle button", "ann"));
   ASSERT_TRUE(waitTree("label [This will cause you to lose mouse and keyboard control of the "
                        "session until this user gives it back. Do you want to continue?]"));
   ASSERT_TRUE(click("push button", "Yes"));
   ASSERT_TRUE(waitFor([&] { return documents() > sent; }));
   EXPECT_NE(std::string::npos,
             document(sent).find("<ALLOWINPUT>\n  <SID>S-1-ann</SID>\n  <ALLOW>true</ALLOW>"));
   ASSERT_TRUE(waitTree("push button [Give Back Control] showing"));
   ASSERT_TRUE(waitTree("label [Double-click or press a key to take back control.] showing"));
   EXPECT_TRUE(rowSwitch("ann", "showing sensitive checked"));
   // The line break directly after "showing" means that bob's switch is neither sensitive nor
   // checked.
   EXPECT_TRUE(rowSwitch("bob", "showing\n"));
   EXPECT_EQ(std::string::npos, tree().find("push button [Remove]"));
   const std::string passed = shot("controlPassed");
   EXPECT_GT(pixels(passed, 0xe2, 0xee, 0xf9), 500) << "the information note";

   // "Give Back Control", confirmed, takes it back from ann.
   ASSERT_TRUE(click("push button", "Give Back Control"));
   ASSERT_TRUE(click("push button", "Yes"));
   // ALLOWINPUT with true was document sent, so the one that takes control back is sent + 1 and
   // the count must exceed that.
   ASSERT_TRUE(waitFor([&] { return documents() > sent + 1; }));
   EXPECT_NE(std::string::npos,
             document(sent + 1).find("<SID>S-1-ann</SID>\n  <ALLOW>false</ALLOW>"));
   EXPECT_TRUE(waitTree("push button [Add Collaborators] showing"));
   EXPECT_TRUE(waitTree("push button [Remove] showing"));
}

TEST_F(TrayWindow, RemovingAndEndingTheCollaboration)
{
   startDesktop(Options());
   startTray();
   brokerData();
   openFromIndicator();
   lookUp("ann", "ann@example.test", "S-1-ann");
   lookUp("bob", "bob@example.test", "S-1-bob");
   inviteByLink();
   const size_t sent = documents();
   ASSERT_TRUE(clickInRow("push button", "bob"));
   ASSERT_TRUE(waitTree("label [Are you sure that you want to remove bob (bob@example.test) from "
                        "the collaboration session?]"));
   ASSERT_TRUE(click("push button", "Yes"));
   // Removing sends two documents, the removal and then the list of users, so both are awaited
   // before either is read.
   ASSERT_TRUE(waitFor([&] { return documents() >= sent + 2; }));
   EXPECT_NE(std::string::npos, document(sent).find("<REMOVEUSER>\n  <SID>S-1-bob</SID>"));
   EXPECT_NE(std::string::npos, document(sent + 1).find("<ADDCOLLABORATIVEUSERS>"));
   // Polled, since the row disappears some time after the documents are sent and waitTree waits
   // for text to appear, not to go.
   ASSERT_TRUE(waitFor([&] { return tree().find("label [bob]") == std::string::npos; }));
   EXPECT_TRUE(waitTree("label [ann] showing"));

   ASSERT_TRUE(click("push button", "End Collaboration"));
   ASSERT_TRUE(waitTree("label [Are you sure that you want to end collaboration?]"));
   ASSERT_TRUE(click("push button", "Yes"));
   // Ending adds a third document, at index sent + 2.
   ASSERT_TRUE(waitFor([&] { return documents() >= sent + 3; }));
   EXPECT_NE(std::string::npos, document(sent + 2).find("<ENDCOLLABORATION/>"));
   EXPECT_TRUE(waitFor([&] { return entryText() == "Enter usernames to invite."; }))
       << "back on the invitation page";
}

TEST_F(TrayWindow, FiveCollaboratorsScrollFourDoNot)
{
   startDesktop(Options());
   startTray();
   brokerData();
   openFromIndicator();
   for (const char *name : {"ann", "bob", "cy", "dee"}) {
      lookUp(name, std::string(name) + "@example.test", std::string("S-1-") + name);
   }
   inviteByLink();
   EXPECT_TRUE(waitTree("label [dee] showing"));
   // The missing scroll bar is checked after the last row is showing, so a list still being filled
   // can't pass.
   EXPECT_EQ(std::string::npos, tree().find("scroll bar")) << "four rows fit";

   // "Add Collaborators" opens the invitation page with "Cancel"; a fifth invitation by link.
   ASSERT_TRUE(click("push button", "Add Collaborators"));
   ASSERT_TRUE(waitTree("push button [Cancel] showing"));
   lookUp("eve", "eve@example.test", "S-1-eve");
   // Works a second time in the same test because it compares with the number of list pages built
   // so far, not with a fixed one.
   inviteByLink();
   EXPECT_TRUE(waitTree("scroll bar"));
   shot("five");
}

} // namespace
