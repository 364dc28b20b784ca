// The benchmark's reference for the greeter's start: a bare GTK program that shows one
// full-screen window and, once it is mapped, listens on the abstract name given as its argument.

#include <gtk/gtk.h>

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const char *gName;

gboolean onMapped(GtkWidget *, GdkEvent *, gpointer)
{
   const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
   sockaddr_un address = {};
   address.sun_family = AF_UNIX;
   const size_t n = strnlen(gName, sizeof address.sun_path - 1);
   memcpy(address.sun_path + 1, gName, n);
   bind(fd, reinterpret_cast<sockaddr *>(&address),
        static_cast<socklen_t>(sizeof(sa_family_t) + 1 + n));
   listen(fd, 1);
   return FALSE;
}

} // namespace

int main(int argc, char **argv)
{
   gtk_init(&argc, &argv);
   gName = argc > 1 ? argv[1] : "bareGtkWindow";
   GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
   g_signal_connect(window, "map-event", G_CALLBACK(onMapped), nullptr);
   gtk_window_fullscreen(GTK_WINDOW(window));
   gtk_widget_show(window);
   gtk_main();
   return 0;
}
