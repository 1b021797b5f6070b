// The program's logic (tallowmarch_app_logic) reaches the desktop only
// through the interfaces of app/desktop/; this folder comes first on its
// include path, so that a desktop header stops the build with a reason.
#error \
    "<webkit2/webkit2.h> in the program's logic: desktop code belongs in app/gtk/, behind an interface of app/desktop/"
