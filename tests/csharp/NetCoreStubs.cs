// The part of .NET's interop that Mono lacks, with the signatures .NET documents, so that the
// binding's .NET branch (MORVEL_DLLIMPORT_RESOLVER) is compiled here too. Never run.
using System.Reflection;

namespace System.Runtime.InteropServices
{
    public delegate IntPtr DllImportResolver(string libraryName, Assembly assembly, DllImportSearchPath? searchPath);

    public static class NativeLibrary
    {
        public static void SetDllImportResolver(Assembly assembly, DllImportResolver resolver)
        {
            throw new NotImplementedException();
        }

        public static bool TryLoad(string libraryName, Assembly assembly, DllImportSearchPath? searchPath,
                                   out IntPtr handle)
        {
            throw new NotImplementedException();
        }

        public static IntPtr Load(string libraryName, Assembly assembly, DllImportSearchPath? searchPath)
        {
            throw new NotImplementedException();
        }

        public static IntPtr GetExport(IntPtr handle, string name)
        {
            throw new NotImplementedException();
        }
    }
}
