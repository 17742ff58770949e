/* Stands in for another program's avcodec-59.dll beside the host: a DLL that exports nothing, so
 * a libMorvel.dll that still needed FFmpeg's DLLs would fail to load next to it. */
int decoy_avcodec_data = 59;
