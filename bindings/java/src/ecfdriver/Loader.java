package ecfdriver;

import com.sun.jna.Library;
import com.sun.jna.Native;
import com.sun.jna.Platform;
import com.sun.jna.win32.StdCallLibrary;
import java.util.Collections;
import java.util.Map;

/**
 * Finds the library: the path given, else the one named by the system property
 * ecfdriver.NAME or the environment variable ECFDRIVER_NAME, else NAME through
 * JNA's search (jna.library.path, then the system's: libNAME.so on Linux,
 * NAME.dll on Windows). The 32-bit DLLs are stdcall (StdCallLibrary's
 * convention); the x64 DLLs and the Linux libraries use the platform's one.
 */
final class Loader {
    private Loader() {}

    static <T extends com.sun.jna.Library> T load(Class<T> iface, String name, String library) {
        String path = library;
        if (path == null) path = System.getProperty("ecfdriver." + name);
        if (path == null) path = System.getenv("ECFDRIVER_" + name.toUpperCase());
        if (path == null && Platform.isWindows()) path = name + ".dll";
        Map<String, Object> options = Collections.emptyMap();
        if (Platform.isWindows() && !Platform.is64Bit())
            options = Collections.singletonMap(Library.OPTION_CALLING_CONVENTION,
                                               StdCallLibrary.STDCALL_CONVENTION);
        return Native.load(path != null ? path : name, iface, options);
    }
}
