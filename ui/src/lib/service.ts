// The online service's web address, a setting of the build (the program's own copy comes from the same value):
// its terms and privacy pages and the share site's links live there.
const configured = (import.meta.env.VITE_SERVICE_URL as string | undefined) ?? ''

export const SERVICE_URL = (configured || 'https://zembra.app').replace(/\/+$/, '')

// The share site as links show it, without the scheme: "zembra.app".
export const SHARE_SITE = SERVICE_URL.replace(/^https?:\/\//, '')
