// Vantorel.MaterialCore: the managed face of VantorelMaterialCoreNative.dll for the 3ds Max
// bridge scripts. Every method forwards to the native export of the same meaning.
using System;
using System.IO;
using System.Runtime.InteropServices;

[assembly: System.Reflection.AssemblyTitle("Vantorel.MaterialCore")]

namespace Vantorel.MaterialCore
{
    [StructLayout(LayoutKind.Sequential)]
    public struct NativeRgb
    {
        public double Red;
        public double Green;
        public double Blue;
    }

    public static class MaterialMath
    {
        private const string NativeName = "VantorelMaterialCoreNative.dll";
        private static readonly object LoadLock = new object();
        private static bool loadTried;
        private static IntPtr module = IntPtr.Zero;

        [DllImport("kernel32.dll", CharSet = CharSet.Unicode, SetLastError = true)]
        private static extern IntPtr LoadLibraryW(string path);

        [DllImport(NativeName, CallingConvention = CallingConvention.Cdecl)]
        private static extern double vantorel_clamp_unit(double value);
        [DllImport(NativeName, CallingConvention = CallingConvention.Cdecl)]
        private static extern double vantorel_value_for_roughness_mode(double value, int usesRoughness);
        [DllImport(NativeName, CallingConvention = CallingConvention.Cdecl)]
        private static extern double vantorel_glossiness_to_roughness(double glossiness);
        [DllImport(NativeName, CallingConvention = CallingConvention.Cdecl)]
        private static extern double vantorel_ior_to_f0(double ior);
        [DllImport(NativeName, CallingConvention = CallingConvention.Cdecl)]
        private static extern double vantorel_f0_to_ior(double reflection);
        [DllImport(NativeName, CallingConvention = CallingConvention.Cdecl)]
        private static extern double vantorel_resolve_shared_roughness(double reflection, double refraction, double refractionLevel, int policy);
        [DllImport(NativeName, CallingConvention = CallingConvention.Cdecl)]
        private static extern double vantorel_srgb_decode_channel(double value);
        [DllImport(NativeName, CallingConvention = CallingConvention.Cdecl)]
        private static extern double vantorel_srgb_encode_channel(double value);
        [DllImport(NativeName, CallingConvention = CallingConvention.Cdecl)]
        private static extern NativeRgb vantorel_convert_color_space(double red, double green, double blue, int toAces);

        // Loads the native library from this assembly's folder, once.
        private static void EnsureLoaded()
        {
            lock (LoadLock)
            {
                if (!loadTried)
                {
                    loadTried = true;
                    try
                    {
                        string folder = Path.GetDirectoryName(typeof(MaterialMath).Assembly.Location);
                        string path = Path.Combine(folder ?? string.Empty, NativeName);
                        if (File.Exists(path)) module = LoadLibraryW(path);
                    }
                    catch (Exception)
                    {
                        module = IntPtr.Zero;
                    }
                }
                if (module == IntPtr.Zero)
                    throw new InvalidOperationException("Vantorel material core native library could not be loaded.");
            }
        }

        public static double ClampUnit(double value) { EnsureLoaded(); return vantorel_clamp_unit(value); }
        public static double ValueForRoughnessMode(double value, bool usesRoughness) { EnsureLoaded(); return vantorel_value_for_roughness_mode(value, usesRoughness ? 1 : 0); }
        public static double GlossinessToRoughness(double glossiness) { EnsureLoaded(); return vantorel_glossiness_to_roughness(glossiness); }
        public static double IorToF0(double ior) { EnsureLoaded(); return vantorel_ior_to_f0(ior); }
        public static double F0ToIor(double reflection) { EnsureLoaded(); return vantorel_f0_to_ior(reflection); }
        public static double ResolveSharedRoughness(double reflection, double refraction, double refractionLevel, int policy) { EnsureLoaded(); return vantorel_resolve_shared_roughness(reflection, refraction, refractionLevel, policy); }
        public static double SrgbDecodeChannel(double value) { EnsureLoaded(); return vantorel_srgb_decode_channel(value); }
        public static double SrgbEncodeChannel(double value) { EnsureLoaded(); return vantorel_srgb_encode_channel(value); }

        public static NativeRgb ConvertColorSpace(double red, double green, double blue, bool toAces)
        {
            EnsureLoaded();
            return vantorel_convert_color_space(red, green, blue, toAces ? 1 : 0);
        }
    }
}
