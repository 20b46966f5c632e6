// The app's symbol image; the build gives the file a content-hashed name under /assets/.

import symbolUrl from "../../assets/tovrel-symbol.png";

export function symbolImage(width, height) {
  return `<img class="symbol" src="${symbolUrl}" width="${width}" height="${height}" alt="">`;
}
