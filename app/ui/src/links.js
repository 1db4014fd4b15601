// Addresses of our own that the front-end opens.

// Where the product can be downloaded, for an update that names no release page of its own.
export const DOWNLOAD_PAGE = "https://vokra.app/download";
